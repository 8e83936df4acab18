# The libFuzzer build (scripts/fuzz.sh): clang with ASan and UBSan over every library,
# libFuzzer's coverage hooks in our code, and fuzz/ linked with libFuzzer's own main.
# clang 16 implements what libstdc++ 12 asks of a compiler before it offers
# std::expected (conditionally trivial special members) but announces an older
# __cpp_concepts; the value is raised for this build only. Asio's completion-token
# concepts are left out: with them clang 16 finds Beast 1.81's ssl_stream teardown
# ambiguous (a clang 16 bug).
option(NV_FUZZ "Build the fuzz targets for libFuzzer (clang) instead of their corpus replays" OFF)
if(NV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NV_FUZZ needs clang (scripts/fuzz.sh sets it)")
  endif()
  set(NV_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all)
  add_compile_options(${NV_SANITIZERS} -fsanitize=fuzzer-no-link -fno-omit-frame-pointer
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined
                      -DBOOST_ASIO_DISABLE_CONCEPTS)
  add_link_options(${NV_SANITIZERS})
endif()
