# A screen reader's session against the module: the recorded SSIP session
# replayed through a private speech-dispatcher (replay_test.py), and Orca
# itself on a private desktop (orca_test.py). Like speechd_module_test they
# need Debian's python3-speechd and run once, in the release build.
if(BUILD_TESTING AND CMAKE_BUILD_TYPE STREQUAL RelWithDebInfo AND
   NOT CMAKE_CXX_FLAGS MATCHES "sanitize" AND DEBIAN_PYTHON3)
  set(screen_reader_env
    "SD_MODULE=$<TARGET_FILE:sd_announcement-resident>"
    "ANNOUNCEMENT_RESIDENT=$<TARGET_FILE:announcement-resident>"
    "MONITOR_RECORDER=$<TARGET_FILE:monitor_recorder>")
  # The session is 197 s long, about 105 s once its idle stretches are cut;
  # it is replayed on each server.
  add_test(NAME speechd_replay_test
           COMMAND ${DEBIAN_PYTHON3} -m unittest -v replay_test
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  # Xvfb, the buses, mousepad and Orca; the test skips itself where they
  # are not installed (scripts/install-deps installs them).
  add_test(NAME orca_test
           COMMAND ${DEBIAN_PYTHON3} -m unittest -v orca_test
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(speechd_replay_test orca_test PROPERTIES
    TIMEOUT 600 RUN_SERIAL TRUE LABELS "speechd;screen-reader"
    ENVIRONMENT "${screen_reader_env}")
  use_python_test_path(speechd_replay_test orca_test)
  # The replay runs twice: on PulseAudio and on PipeWire.
  set_tests_properties(speechd_replay_test PROPERTIES TIMEOUT 1200)
endif()
