# raved3::GlibHost (hosts/glib): its services on real GLib contexts, and the control over it
# recording what it records over raved3::EventLoop; then the GTK example player in a real
# display (Xvfb), and raved3-glib as installed. Nothing of it where GTK 4 is missing.
if(NOT TARGET raved3-glib)
  return()
endif()

# The sanitizer builds' leak checking for the tests that show GTK windows: the leaks of the
# libraries under GTK that are not ours are suppressed by a frame of theirs, which only the
# slow unwinder finds in a stack.
set(GTK_LSAN_SUPPRESSIONS ${CMAKE_CURRENT_SOURCE_DIR}/gtk_lsan_suppressions.txt)
set(GTK_LSAN_OPTIONS "LSAN_OPTIONS=suppressions=${GTK_LSAN_SUPPRESSIONS}:fast_unwind_on_malloc=0")

# Sessions throughout, so the label "threads"; the suite that starts an X server and shows a
# GTK dialog carries "app", as the other display tests do.
add_executable(glib_host_test glib_host_test.cpp)
target_link_libraries(glib_host_test PRIVATE raved3-glib raved3_test_support GTest::gtest
                                             GTest::gmock)
add_dependencies(glib_host_test raved3)
gtest_discover_tests(glib_host_test DISCOVERY_TIMEOUT 60 TEST_PREFIX "glib_host."
                     TEST_FILTER "-GlibHostOnADisplay.*" PROPERTIES LABELS threads)
gtest_discover_tests(glib_host_test DISCOVERY_TIMEOUT 60 TEST_PREFIX "glib_host."
                     TEST_FILTER "GlibHostOnADisplay.*" PROPERTIES LABELS app TIMEOUT 120
                     ENVIRONMENT "${GTK_LSAN_OPTIONS}")

# The GTK example player driven through its keys on Xvfb (label "app"), and raved3-glib
# installed into a temporary prefix with the example built against it (label "install").
# The screenshot of the playing window is left in screenshots/ of the build folder.
# Files are dropped on the player from a window of gtk_drag_source, dragged with the pointer.
add_executable(gtk_drag_source gtk_drag_source.cpp)
target_link_libraries(gtk_drag_source PRIVATE PkgConfig::RAVED3_GLIB_DEPS)
set(GTK_EXAMPLE_TEST python3 ${CMAKE_CURRENT_SOURCE_DIR}/gtk_example_test.py
    $<TARGET_FILE:raved3-gtk-player> ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
    ${PROJECT_BINARY_DIR}/screenshots/gtk-player.png $<TARGET_FILE:gtk_drag_source>)
add_test(NAME gtk_example COMMAND ${GTK_EXAMPLE_TEST} GtkExample)
set_tests_properties(gtk_example PROPERTIES LABELS app TIMEOUT 600
                     ENVIRONMENT "${GTK_LSAN_OPTIONS}")
add_test(NAME glib_install COMMAND ${GTK_EXAMPLE_TEST} InstalledGlibHost)
set_tests_properties(glib_install PROPERTIES LABELS install TIMEOUT 600 ENVIRONMENT
                     "RAVED3_TEST_SANITIZER_FLAGS=${APP_SANITIZER_FLAGS};${GTK_LSAN_OPTIONS}")

# MPRIS: a small GLib application with its control published on a private session bus,
# driven with playerctl, gdbus and busctl; its sound goes to SDL's disk driver.
add_executable(mpris_glib_player mpris_glib_player.cpp)
target_link_libraries(mpris_glib_player PRIVATE raved3-glib)
add_dependencies(mpris_glib_player raved3)
# Programs driven from outside, as the example players are: label "app".
add_test(NAME mpris_glib COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/mpris_test.py
         $<TARGET_FILE:mpris_glib_player>)
set_tests_properties(mpris_glib PROPERTIES LABELS app TIMEOUT 300
                     ENVIRONMENT "${GTK_LSAN_OPTIONS}")
