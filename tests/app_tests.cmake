# The raved3 program: its own functions, its commands as a child process, the terminal
# (tmux), the About window (Xvfb), installation, and a fresh clone.

add_executable(app_test app_test.cpp)
target_link_libraries(app_test PRIVATE raved3_app raved3_test_support GTest::gtest_main
                                       GTest::gmock)
target_compile_definitions(app_test PRIVATE RAVED3_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(app_test raved3)
gtest_discover_tests(app_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS app)
