# The raved3 program: its own functions, its commands as a child process, the terminal
# (tmux), the About window (Xvfb), installation, and a fresh clone.

add_executable(app_test app_test.cpp)
target_link_libraries(app_test PRIVATE raved3_app raved3_test_support GTest::gtest_main
                                       GTest::gmock)
target_compile_definitions(app_test PRIVATE RAVED3_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(app_test raved3)
gtest_discover_tests(app_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS app)

# raved3 play on a terminal: tmux types the keys and reads the status line; the sound goes
# to SDL's disk driver. With the Python module's test it also runs under ThreadSanitizer
# (label "threads"): both drive engine sessions from a host thread.
add_test(NAME app_tmux COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/app_tmux_test.py
                               $<TARGET_FILE:raved3>)
set_tests_properties(app_tmux PROPERTIES LABELS "app;threads" TIMEOUT 120)

# The About window on Xvfb: screenshot, clicks, the URL openers' test doubles; from the
# program and from a Python host of the library.
add_test(NAME about_window
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/about_test.py $<TARGET_FILE:raved3>
                 $<TARGET_FILE:raved3-control> ${PROJECT_SOURCE_DIR})
set_tests_properties(about_window PROPERTIES LABELS app TIMEOUT 120 ENVIRONMENT
                     "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/lsan_suppressions.txt")

# Installed into a temporary prefix, the example hosts build against the installed files
# with find_package(raved3) and with pkg-config, and convert as the program does. Under a
# sanitizer the hosts are built with it too.
set(APP_SANITIZER_FLAGS "")
if(RAVED3_SANITIZE STREQUAL "address")
  set(APP_SANITIZER_FLAGS "-fsanitize=address,undefined")
elseif(RAVED3_SANITIZE STREQUAL "thread")
  set(APP_SANITIZER_FLAGS "-fsanitize=thread")
endif()
add_test(NAME install_and_embed
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install_test.sh ${PROJECT_BINARY_DIR}
                      ${PROJECT_SOURCE_DIR} "${APP_SANITIZER_FLAGS}")
set_tests_properties(install_and_embed PROPERTIES LABELS install TIMEOUT 300)

# The program with a temporary folder mounted noexec: the engine loads from memory.
add_test(NAME noexec_tmpdir COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/noexec_test.sh
                                    $<TARGET_FILE:raved3> ${PROJECT_BINARY_DIR}/share/raved3/demo.mp3)
set_tests_properties(noexec_tmpdir PROPERTIES LABELS app TIMEOUT 120 SKIP_RETURN_CODE 77)

# The Python package python/raved3 over the built library.
add_test(NAME python_module
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/python_module_test.py
                 $<TARGET_FILE:raved3-control> $<TARGET_FILE:raved3> ${PROJECT_SOURCE_DIR})
set_tests_properties(python_module PROPERTIES LABELS "app;threads" TIMEOUT 120)

# Hosts as their users run them: the example host as the build compiles it and a Python host,
# whose streams must hold their own lines only, the engine's reaching them through Log.
add_test(NAME embedding
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/embedding_test.py
                 $<TARGET_FILE:raved3-embed-example> $<TARGET_FILE:raved3-control>
                 ${PROJECT_SOURCE_DIR})
set_tests_properties(embedding PROPERTIES LABELS app TIMEOUT 120)
# The Python package installed offline into fresh virtual environments, from a wheel and from
# the source folder, with Debian's python3.
add_test(NAME python_package
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/python_package_test.py
                 $<TARGET_FILE:raved3-control> ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION})
set_tests_properties(python_package PROPERTIES LABELS install TIMEOUT 300)
raved3_python_host(python_module embedding python_package)
# The About test's Python host gets the preload, not Xvfb and the X tools it starts.
if(PYTHON_SANITIZER_PRELOAD)
  set_property(TEST about_window APPEND PROPERTY ENVIRONMENT
               "RAVED3_TEST_PRELOAD=${PYTHON_SANITIZER_PRELOAD}")
endif()

# The README's two commands in a fresh clone: builds everything from nothing, so it runs
# only with RAVED3_SLOW_TESTS=1 (ctest -L slow); otherwise it reports itself skipped.
add_test(NAME fresh_clone COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/fresh_clone_test.sh
                                  ${PROJECT_SOURCE_DIR})
set_tests_properties(fresh_clone PROPERTIES LABELS slow SKIP_RETURN_CODE 77 TIMEOUT 3600)

# The manual page names every command, option and variable of the program's help texts, and
# man renders it without a warning.
add_test(NAME man_page COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/man_page_test.py
                               $<TARGET_FILE:raved3> ${PROJECT_SOURCE_DIR}/app/raved3.1)
set_tests_properties(man_page PROPERTIES LABELS unit TIMEOUT 120)

# The Debian packages built from the tree and installed with apt-get into a minimal Debian,
# where the program, the man page, the example host and the Python module are tried, then
# purged. Builds the packages and needs root and the network: label "slow" only.
add_test(NAME package_install COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package_install_test.sh
                                      ${PROJECT_SOURCE_DIR})
set_tests_properties(package_install PROPERTIES LABELS slow SKIP_RETURN_CODE 77 TIMEOUT 3600)
