# Installation: the host-facing headers, the library, a CMake package and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(R3D_PUBLIC_HEADERS
  ${CMAKE_SOURCE_DIR}/renderer/I3DRenderer.h
  ${CMAKE_SOURCE_DIR}/renderer/RendererTypes.h
  ${CMAKE_SOURCE_DIR}/scene/SceneDesc.h)
if(NOT WIN32)
  # On Linux a host gets the platform types the interface names, not the platform layer's
  # headers: those declare functions the library does not export.
  list(APPEND R3D_PUBLIC_HEADERS ${CMAKE_SOURCE_DIR}/renderer/HostTypes.h)
endif()
install(FILES ${R3D_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/renderer3d)
# A complete host to start from, with its CMake build.
install(FILES ${CMAKE_SOURCE_DIR}/examples/host/render_triangle.cpp
              ${CMAKE_SOURCE_DIR}/examples/host/CMakeLists.txt
        DESTINATION ${CMAKE_INSTALL_DATADIR}/renderer3d/examples/host)

install(TARGETS renderer3d EXPORT renderer3dTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT renderer3dTargets NAMESPACE renderer3d::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/renderer3d)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/renderer3dConfig.cmake.in
  ${CMAKE_BINARY_DIR}/renderer3dConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/renderer3d)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/renderer3dConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/renderer3dConfig.cmake
              ${CMAKE_BINARY_DIR}/renderer3dConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/renderer3d)

file(RELATIVE_PATH R3D_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" R3D_PC_TO_PREFIX "${R3D_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/renderer3d.pc.in ${CMAKE_BINARY_DIR}/renderer3d.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/renderer3d.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
