# The scene-file loader of render3d as a static library: JSON scenes, glTF models, images,
# keyframes, the renderer's scene records, safe file input and output, PNG and JPEG encoding and
# the command line. The tool, its tests and the loader's fuzz target link it. Included from
# tools/render3d and from tests/fuzz (whose build leaves the tools out).
if(NOT TARGET render3d_loader)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(PNG REQUIRED)
  find_package(JPEG REQUIRED)
  find_path(R3D_STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb REQUIRED)
  find_path(R3D_TINYGLTF_INCLUDE_DIR tiny_gltf.h REQUIRED)
  set(dir ${CMAKE_SOURCE_DIR}/tools/render3d)
  add_library(render3d_loader STATIC
    ${dir}/Cli.cpp ${dir}/FrameWriter.cpp ${dir}/GltfAccessors.cpp ${dir}/GltfAnimation.cpp
    ${dir}/GltfGeometry.cpp ${dir}/GltfImages.cpp ${dir}/GltfLoader.cpp ${dir}/GltfVertexColors.cpp
    ${dir}/ImageFile.cpp ${dir}/Keyframes.cpp ${dir}/OutputFile.cpp ${dir}/PngWriter.cpp
    ${dir}/SafeFile.cpp ${dir}/SceneLoader.cpp ${dir}/SceneRecords.cpp ${dir}/Shapes.cpp
    ${dir}/Shard.cpp)
  target_include_directories(render3d_loader PUBLIC ${dir} ${CMAKE_SOURCE_DIR}/scene)
  target_include_directories(render3d_loader SYSTEM PRIVATE ${R3D_STB_INCLUDE_DIR}
                                                            ${R3D_TINYGLTF_INCLUDE_DIR})
  # Images are checked by the library's decoders (platform_image) and decoded by stb_image.
  target_link_libraries(render3d_loader PUBLIC nlohmann_json::nlohmann_json PNG::PNG
                                        JPEG::JPEG
                                        PRIVATE platform_image)
  r3d_target_warnings(render3d_loader)
  # Draco-compressed glTF meshes (libdraco-dev), when the library is there.
  find_package(draco CONFIG QUIET)
  if(TARGET draco::draco)
    target_sources(render3d_loader PRIVATE ${dir}/GltfDraco.cpp)
    target_compile_definitions(render3d_loader PRIVATE R3D_HAVE_DRACO)
    target_link_libraries(render3d_loader PRIVATE draco::draco)
  else()
    message(STATUS "render3d: libdraco not found; Draco-compressed glTF files are refused")
  endif()
  # EXT_meshopt_compression (libmeshoptimizer-dev), likewise.
  find_package(meshoptimizer CONFIG QUIET)
  if(TARGET meshoptimizer::meshoptimizer)
    target_sources(render3d_loader PRIVATE ${dir}/GltfMeshopt.cpp)
    target_compile_definitions(render3d_loader PRIVATE R3D_HAVE_MESHOPT)
    target_link_libraries(render3d_loader PRIVATE meshoptimizer::meshoptimizer)
  else()
    message(STATUS "render3d: meshoptimizer not found; meshopt-compressed glTF files are refused")
  endif()
  # The third-party parser is compiled without the project's warning flags.
  add_library(render3d_tinygltf OBJECT ${dir}/GltfImplementation.cpp)
  target_include_directories(render3d_tinygltf SYSTEM PRIVATE ${R3D_TINYGLTF_INCLUDE_DIR})
  target_link_libraries(render3d_tinygltf PRIVATE nlohmann_json::nlohmann_json)
  target_compile_options(render3d_tinygltf PRIVATE -w)
  target_sources(render3d_loader PRIVATE $<TARGET_OBJECTS:render3d_tinygltf>)
endif()

# A loaded scene played on a renderer that a host creates (the frei0r plugins); it links the
# renderer's shared library.
if(NOT TARGET render3d_player AND TARGET renderer3d)
  add_library(render3d_player STATIC ${CMAKE_SOURCE_DIR}/tools/render3d/ScenePlayer.cpp)
  target_include_directories(render3d_player PUBLIC ${CMAKE_SOURCE_DIR}/renderer)
  target_link_libraries(render3d_player PUBLIC render3d_loader renderer3d)
  r3d_target_warnings(render3d_player)
endif()
