# Warnings for the project's own targets. -Wnon-virtual-dtor is left out: COM interfaces have
# no destructors by design (objects end through Release). -Wnull-dereference is left out: with
# optimisation it reports paths inside the standard library that cannot happen.
set(R3D_WARNINGS -Wall -Wextra -Wpedantic -Wcast-align
    -Wunused -Woverloaded-virtual -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Anonymous structs inside unions are the SDK's record layout (D3DMATRIX).
  list(APPEND R3D_WARNINGS -Wno-pedantic -Wshadow=local)
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND R3D_WARNINGS -Wno-gnu-anonymous-struct -Wno-nested-anon-types -Wshadow)
endif()
if(R3D_WERROR)
  list(APPEND R3D_WARNINGS -Werror)
endif()

function(r3d_target_warnings target)
  target_compile_options(${target} PRIVATE ${R3D_WARNINGS})
endfunction()
