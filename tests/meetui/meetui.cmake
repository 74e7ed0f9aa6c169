ze_test(meetui_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetkit_test.cpp ${CMAKE_CURRENT_LIST_DIR}/layout_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/meetpage_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/panels_test.cpp LIBS ze_meetui)
ze_test(meetui_demo_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetdemo_e2e_test.cpp
        LIBS ze_core dep::x11 LABELS e2e TIMEOUT 300)
target_include_directories(meetui_demo_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/channel)
add_dependencies(meetui_demo_e2e_tests z-elmora)
ze_test(meetui_page_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetpage_e2e_test.cpp
        LIBS ze_meet ze_core dep::x11 LABELS e2e TIMEOUT 300)
add_dependencies(meetui_page_e2e_tests z-elmora z-elmora-meet)
target_include_directories(meetui_page_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/channel)
ze_test(meetui_window_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetwindow_e2e_test.cpp
        LIBS ze_meet ze_core dep::x11 dep::turbojpeg LABELS e2e TIMEOUT 300)
target_include_directories(meetui_window_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/channel)
add_dependencies(meetui_window_e2e_tests z-elmora z-elmora-meet)
ze_test(meetui_friend_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/friendmeeting_e2e_test.cpp
        LIBS ze_meet ze_services ze_core dep::x11 LABELS e2e TIMEOUT 300)
target_include_directories(meetui_friend_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/channel)
add_dependencies(meetui_friend_e2e_tests z-elmora z-elmora-meet z-elmora-relay)
