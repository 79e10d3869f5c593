# Compiler flags shared by every target of the project.

add_compile_options(-Wall -Wextra -fno-strict-overflow)
if(ZARIC_WERROR)
  add_compile_options(-Werror)
endif()

if(ZARIC_SANITIZE AND ZARIC_FUZZ)
  message(FATAL_ERROR "ZARIC_SANITIZE and ZARIC_FUZZ are separate builds")
endif()

if(ZARIC_SANITIZE)
  # -fno-sanitize-recover makes undefined behaviour fail the test that hits it.
  set(ZARIC_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
                            -fno-omit-frame-pointer)
  add_compile_options(${ZARIC_SANITIZER_FLAGS})
  add_link_options(${ZARIC_SANITIZER_FLAGS})
  add_compile_definitions(ZARIC_SANITIZED=1)
endif()

if(ZARIC_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "The fuzz build needs clang (CC=clang CXX=clang++)")
  endif()
  # The libraries carry coverage instrumentation; only the fuzz targets link
  # libFuzzer's main (see fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(ZARIC_SANITIZED=1 ZARIC_FUZZING=1)
endif()
