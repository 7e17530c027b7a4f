brindled_fuzzer(glob_match ${CMAKE_CURRENT_LIST_DIR}/glob_match_fuzzer.cc
                ${PROJECT_SOURCE_DIR}/commands/glob_match.cc)
