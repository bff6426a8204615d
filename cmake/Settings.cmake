# Checks the build settings and writes them into PatcherSettings.h.

foreach(setting STONELEAF_UPDATE_HOST STONELEAF_SUPPORT_ADDRESS)
  if("${${setting}}" MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${setting} must not contain quotes or backslashes: '${${setting}}'")
  endif()
endforeach()
if(STONELEAF_UPDATE_HOST STREQUAL "")
  message(FATAL_ERROR "STONELEAF_UPDATE_HOST must not be empty")
endif()
string(LENGTH "${STONELEAF_SUPPORT_ADDRESS}" support_length)
if(support_length GREATER 70)
  message(FATAL_ERROR "STONELEAF_SUPPORT_ADDRESS is ${support_length} characters long; "
                      "the failure report has room for at most 70: '${STONELEAF_SUPPORT_ADDRESS}'")
endif()
if(NOT STONELEAF_UPDATE_PORT MATCHES "^[0-9]+$" OR STONELEAF_UPDATE_PORT LESS 1 OR STONELEAF_UPDATE_PORT GREATER 65535)
  message(FATAL_ERROR "STONELEAF_UPDATE_PORT must be a TCP port from 1 to 65535: '${STONELEAF_UPDATE_PORT}'")
endif()

if(STONELEAF_TEST_SIGNING)
  # A key and certificate of this build tree only, made once.
  set(STONELEAF_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing)
  if(NOT EXISTS ${STONELEAF_SIGNING_DIR}/publisher.sha256)
    execute_process(
      COMMAND sh ${CMAKE_SOURCE_DIR}/tools/make-signing-cert.sh ${STONELEAF_SIGNING_DIR}
      RESULT_VARIABLE cert_result)
    if(NOT cert_result EQUAL 0)
      message(FATAL_ERROR "Could not make the signing certificates in ${STONELEAF_SIGNING_DIR}")
    endif()
  endif()
  file(READ ${STONELEAF_SIGNING_DIR}/publisher.sha256 pinned)
  string(STRIP "${pinned}" pinned)
  set(STONELEAF_SIGNER_SHA256 "${pinned}" CACHE STRING "" FORCE)
endif()

string(TOLOWER "${STONELEAF_SIGNER_SHA256}" STONELEAF_SIGNER_SHA256)
string(REPLACE ":" "" STONELEAF_SIGNER_SHA256 "${STONELEAF_SIGNER_SHA256}")
if(STONELEAF_SIGNER_SHA256 STREQUAL "")
  message(WARNING "STONELEAF_SIGNER_SHA256 is not set: the updater will start any update program "
                  "whose signature Windows trusts, from any trusted publisher. Set it to the SHA-256 "
                  "thumbprint of your code-signing certificate.")
elseif(NOT STONELEAF_SIGNER_SHA256 MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "STONELEAF_SIGNER_SHA256 must be 64 hex digits: '${STONELEAF_SIGNER_SHA256}'")
else()
  string(LENGTH "${STONELEAF_SIGNER_SHA256}" pin_length)
  if(NOT pin_length EQUAL 64)
    message(FATAL_ERROR "STONELEAF_SIGNER_SHA256 must be 64 hex digits: '${STONELEAF_SIGNER_SHA256}'")
  endif()
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/PatcherSettings.h.in ${CMAKE_BINARY_DIR}/generated/PatcherSettings.h @ONLY)
