# The fuzz targets, each as NAME|SOURCE|LIBRARY|DEFINITION. The fuzz build makes libFuzzer
# executables of them (tests/fuzz/CMakeLists.txt); every test build makes replays that run the
# committed regression inputs of tests/fuzz/regressions/NAME through the same entry point.
set(R3D_FUZZ_TARGETS
  "png_fuzz|image_fuzz.cpp|platform_image|R3D_FUZZ_DECODER=DecodePng"
  "jpeg_fuzz|image_fuzz.cpp|platform_image|R3D_FUZZ_DECODER=DecodeJpeg"
  "bmp_fuzz|image_fuzz.cpp|platform_image|R3D_FUZZ_DECODER=DecodeStb"
  "tga_fuzz|image_fuzz.cpp|platform_image|R3D_FUZZ_DECODER=DecodeStb"
  "render3d_image_fuzz|render3d_image_fuzz.cpp|render3d_loader|"
  "scene_fuzz|scene_loader_fuzz.cpp|render3d_loader|"
  "gltf_fuzz|scene_loader_fuzz.cpp|render3d_loader|R3D_FUZZ_GLTF")
set(R3D_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

# Calls `command` with the name, executable name, source, library and definition of every
# target whose library exists.
function(r3d_fuzz_foreach command suffix)
  foreach(entry ${R3D_FUZZ_TARGETS})
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 name)
    list(GET fields 1 source)
    list(GET fields 2 library)
    list(GET fields 3 definition)
    if(TARGET ${library})
      add_executable(${name}${suffix} ${R3D_FUZZ_DIR}/${source})
      target_link_libraries(${name}${suffix} PRIVATE ${library})
      if(definition)
        target_compile_definitions(${name}${suffix} PRIVATE ${definition})
      endif()
      cmake_language(CALL ${command} ${name} ${name}${suffix})
    endif()
  endforeach()
endfunction()
