# The tests of the plain parts, a file per room (with the response decoder's
# own): the MinGW build runs them under Wine (logic_test, decoder_test), the
# native build with the sanitizers (logic_test_native), the same files.
set(PLAIN_TEST_SOURCES
  core_plain_test.cpp
  net_plain_test.cpp
  proxy_plain_test.cpp
  trust_plain_test.cpp
  ui_plain_test.cpp
  app_plain_test.cpp
  policy_plain_test.cpp)
