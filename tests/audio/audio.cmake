ze_test(audio_adpcm_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/adpcm_test.cpp LIBS ze_audio)
ze_test(audio_session_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_audio_test.cpp LIBS ze_audio)
ze_test(audio_loop_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/audioloop_e2e_test.cpp LIBS ze_core LABELS e2e
        TIMEOUT 180)
add_dependencies(audio_loop_e2e_tests z-elmora)
ze_test(audio_session_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_audio_e2e_test.cpp LIBS ze_core
        LABELS e2e TIMEOUT 240)
target_include_directories(audio_session_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/channel)
add_dependencies(audio_session_e2e_tests z-elmora z-elmora-headless z-elmora-relay)
