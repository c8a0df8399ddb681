# The scene-file loader of render3d as a static library: JSON scenes, glTF models, images,
# keyframes, the renderer's scene records, PNG output and the command line. The tool, its tests
# and the loader's fuzz target link it. Included from tools/render3d and from tests/fuzz (whose
# build leaves the tools out).
if(NOT TARGET render3d_loader)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(PNG REQUIRED)
  find_path(R3D_STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb REQUIRED)
  find_path(R3D_TINYGLTF_INCLUDE_DIR tiny_gltf.h REQUIRED)
  set(dir ${CMAKE_SOURCE_DIR}/tools/render3d)
  add_library(render3d_loader STATIC
    ${dir}/Cli.cpp ${dir}/GltfLoader.cpp ${dir}/ImageFile.cpp ${dir}/Keyframes.cpp
    ${dir}/PngWriter.cpp ${dir}/SceneLoader.cpp ${dir}/SceneRecords.cpp ${dir}/Shapes.cpp)
  target_include_directories(render3d_loader PUBLIC ${dir} ${CMAKE_SOURCE_DIR}/scene)
  target_include_directories(render3d_loader SYSTEM PRIVATE ${R3D_STB_INCLUDE_DIR}
                                                            ${R3D_TINYGLTF_INCLUDE_DIR})
  # Images are checked by the library's decoders (platform_image) and decoded by stb_image.
  target_link_libraries(render3d_loader PUBLIC nlohmann_json::nlohmann_json PNG::PNG
                                        PRIVATE platform_image)
  r3d_target_warnings(render3d_loader)
  # The third-party parser is compiled without the project's warning flags.
  add_library(render3d_tinygltf OBJECT ${dir}/GltfImplementation.cpp)
  target_include_directories(render3d_tinygltf SYSTEM PRIVATE ${R3D_TINYGLTF_INCLUDE_DIR})
  target_link_libraries(render3d_tinygltf PRIVATE nlohmann_json::nlohmann_json)
  target_compile_options(render3d_tinygltf PRIVATE -w)
  target_sources(render3d_loader PRIVATE $<TARGET_OBJECTS:render3d_tinygltf>)
endif()
