ze_test(media_meetaudio_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetaudio_test.cpp LIBS ze_media ze_platform_audio)
target_include_directories(media_meetaudio_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/audio)
ze_test(media_meetaudio_pulse_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetaudio_pulse_test.cpp LIBS ze_media ze_platform_audio
        LABELS e2e TIMEOUT 180)
