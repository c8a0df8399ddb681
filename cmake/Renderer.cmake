# The renderer: one static library of every subsystem (tests link it directly) and the shared
# library that hosts load, which adds only the two exported functions.
set(R3D_RENDERER_DIRS renderer contexts textures scene drawing effects)
set(R3D_CORE_SOURCES)
foreach(dir ${R3D_RENDERER_DIRS})
  file(GLOB dir_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(APPEND R3D_CORE_SOURCES ${dir_sources})
endforeach()
list(FILTER R3D_CORE_SOURCES EXCLUDE REGEX "/renderer/Exports\\.cpp$")

add_library(renderer3d_core STATIC ${R3D_CORE_SOURCES})
target_include_directories(renderer3d_core PUBLIC
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/renderer>
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/scene>)
r3d_target_warnings(renderer3d_core)
# The library's sources and the code built with it see the platform's full headers through
# I3DRenderer.h; hosts built against the installed headers see only HostTypes.h.
target_compile_definitions(renderer3d_core PUBLIC R3D_PLATFORM_HEADERS)
if(WIN32)
  target_link_libraries(renderer3d_core PUBLIC d3dx9_42 d3d9)
else()
  target_link_libraries(renderer3d_core PUBLIC platform)
endif()

# The exports are an object library so that tests can call them without loading the library.
add_library(renderer3d_exports OBJECT ${CMAKE_SOURCE_DIR}/renderer/Exports.cpp)
target_link_libraries(renderer3d_exports PUBLIC renderer3d_core)
target_compile_definitions(renderer3d_exports PRIVATE R3D_BUILDING_LIBRARY)
r3d_target_warnings(renderer3d_exports)

add_library(renderer3d SHARED $<TARGET_OBJECTS:renderer3d_exports>)
target_link_libraries(renderer3d PRIVATE renderer3d_core)
target_include_directories(renderer3d INTERFACE $<INSTALL_INTERFACE:include>)
r3d_target_warnings(renderer3d)
set_target_properties(renderer3d PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 0)
if(WIN32)
  set_target_properties(renderer3d PROPERTIES PREFIX "")
  target_link_options(renderer3d PRIVATE -static -Wl,--exclude-all-symbols
                      ${CMAKE_SOURCE_DIR}/renderer/renderer3d.def)
else()
  target_link_options(renderer3d PRIVATE
                      -Wl,--version-script=${CMAKE_SOURCE_DIR}/renderer/renderer3d.map
                      -Wl,--no-undefined)
  set_property(TARGET renderer3d APPEND PROPERTY LINK_DEPENDS
               ${CMAKE_SOURCE_DIR}/renderer/renderer3d.map)
endif()
