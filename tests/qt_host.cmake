# raved3::QtHost (hosts/qt) and the Qt example player, when Qt 6 was found.
if(NOT TARGET raved3-qt)
  return()
endif()
find_package(Qt6 COMPONENTS Core Gui Widgets DBus REQUIRED)  # its targets are seen per folder

# The control's scenarios on a QtHost under QCoreApplication::exec against the same on
# raved3::EventLoop, and the host's own services. Engine sessions throughout: label "threads".
add_executable(qt_host_test qt_host_test.cpp)
target_link_libraries(qt_host_test PRIVATE raved3-qt raved3_test_support Qt6::Widgets
                                           GTest::gtest GTest::gmock)
add_dependencies(qt_host_test raved3)
gtest_discover_tests(qt_host_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS threads)

# The example player on Xvfb with a window manager: its queue (command line, file chooser,
# drops, a file that fails), its keys with the focus anywhere, the volume, the slider, a
# conversion through its save dialog, the About box over it. Its screenshot goes to
# screenshots/qt-player.png here.
set(QT_EXAMPLE_TEST python3 ${CMAKE_CURRENT_SOURCE_DIR}/qt_example_test.py
    $<TARGET_FILE:raved3-qt-player> $<TARGET_FILE:raved3> ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
add_test(NAME qt_example COMMAND ${QT_EXAMPLE_TEST} QtPlayer)
set_tests_properties(qt_example PROPERTIES LABELS app TIMEOUT 600 ENVIRONMENT
                     "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/lsan_suppressions.txt")

# Installed into a temporary prefix, the example builds from its installed sources with
# find_package(raved3-qt) and with pkg-config (from a moved prefix too), and converts. Plain
# builds only: a sanitized library needs its runtime in the host's build.
if(NOT RAVED3_SANITIZE)
  add_test(NAME qt_install COMMAND ${QT_EXAMPLE_TEST} InstalledQtExample)
  set_tests_properties(qt_install PROPERTIES LABELS install TIMEOUT 900)
endif()

# MPRIS: a small Qt application with its control published on a private session bus,
# driven with playerctl, gdbus and busctl (tests/mpris_test.py, as for GLib); label "app".
add_executable(mpris_qt_player mpris_qt_player.cpp)
target_link_libraries(mpris_qt_player PRIVATE raved3-qt Qt6::Core)
add_dependencies(mpris_qt_player raved3)
add_test(NAME mpris_qt COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/mpris_test.py
         $<TARGET_FILE:mpris_qt_player>)
set_tests_properties(mpris_qt PROPERTIES LABELS app TIMEOUT 300 ENVIRONMENT
                     "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/lsan_suppressions.txt")
