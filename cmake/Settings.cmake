# Checks the build settings and writes them into PatcherSettings.h.

foreach(setting STONELEAF_UPDATE_HOST STONELEAF_SUPPORT_ADDRESS STONELEAF_COMPANY_NAME STONELEAF_PRODUCT_NAME
                STONELEAF_FILE_DESCRIPTION STONELEAF_LEGAL_COPYRIGHT)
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
if(NOT STONELEAF_STALL_SECONDS MATCHES "^[0-9]+$" OR STONELEAF_STALL_SECONDS LESS 5 OR STONELEAF_STALL_SECONDS GREATER 3600)
  message(FATAL_ERROR "STONELEAF_STALL_SECONDS must be a number of seconds from 5 to 3600: '${STONELEAF_STALL_SECONDS}'")
endif()
if(STONELEAF_REFUSE_DOWNGRADE)
  set(STONELEAF_REFUSE_DOWNGRADE_VALUE true)
else()
  set(STONELEAF_REFUSE_DOWNGRADE_VALUE false)
endif()
if(STONELEAF_LOG)
  set(STONELEAF_LOG_VALUE true)
else()
  set(STONELEAF_LOG_VALUE false)
endif()
# The product name is also the log's folder under the local application data.
if(NOT STONELEAF_PRODUCT_NAME MATCHES "^[^<>:\"/\\|?*]*[^<>:\"/\\|?*. ]$")
  message(FATAL_ERROR "STONELEAF_PRODUCT_NAME names the log's folder: it must be a folder name, without < > : \" / \\ | ? * "
                      "and not ending in a dot or a blank: '${STONELEAF_PRODUCT_NAME}'")
endif()
if(NOT STONELEAF_UPDATE_PORT MATCHES "^[0-9]+$" OR STONELEAF_UPDATE_PORT LESS 1 OR STONELEAF_UPDATE_PORT GREATER 65535)
  message(FATAL_ERROR "STONELEAF_UPDATE_PORT must be a TCP port from 1 to 65535: '${STONELEAF_UPDATE_PORT}'")
endif()

if(STONELEAF_TEST_SIGNING)
  # A key and certificate of this build tree only, made once.
  set(STONELEAF_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing)
  if(NOT EXISTS ${STONELEAF_SIGNING_DIR}/pins)
    execute_process(
      COMMAND sh ${CMAKE_SOURCE_DIR}/tools/make-signing-cert.sh ${STONELEAF_SIGNING_DIR}
      RESULT_VARIABLE cert_result)
    if(NOT cert_result EQUAL 0)
      message(FATAL_ERROR "Could not make the signing certificates in ${STONELEAF_SIGNING_DIR}")
    endif()
  endif()
  file(READ ${STONELEAF_SIGNING_DIR}/pins pinned)
  string(STRIP "${pinned}" pinned)
  set(STONELEAF_SIGNER_SHA256 "${pinned}" CACHE STRING "" FORCE)
endif()

# The pins: up to 8 SHA-256 digests, of a signing certificate's DER encoding
# or of its public key (SubjectPublicKeyInfo), separated by ';' or ','.
string(TOLOWER "${STONELEAF_SIGNER_SHA256}" pins)
string(REGEX REPLACE "[: \t]" "" pins "${pins}")
string(REPLACE "," ";" pins "${pins}")
list(REMOVE_ITEM pins "")
list(LENGTH pins pin_count)
if(pin_count EQUAL 0)
  message(FATAL_ERROR "STONELEAF_SIGNER_SHA256 is not set. The updater starts only update programs signed "
                      "by a pinned publisher: set it to the SHA-256 of your code-signing certificate (or of its "
                      "public key), as `tools/publish.py --pins --cert publisher.crt` prints them; "
                      "or turn on STONELEAF_TEST_SIGNING for a test build.")
endif()
if(pin_count GREATER 8)
  message(FATAL_ERROR "STONELEAF_SIGNER_SHA256 holds ${pin_count} pins; at most 8 are taken")
endif()
foreach(pin IN LISTS pins)
  if(NOT pin MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "STONELEAF_SIGNER_SHA256: each pin must be 64 hex digits: '${pin}'")
  endif()
  string(LENGTH "${pin}" pin_length)
  if(NOT pin_length EQUAL 64)
    message(FATAL_ERROR "STONELEAF_SIGNER_SHA256: each pin must be 64 hex digits: '${pin}'")
  endif()
endforeach()
list(JOIN pins "," STONELEAF_SIGNER_PINS)

set(STONELEAF_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
configure_file(${CMAKE_SOURCE_DIR}/cmake/PatcherVersion.h.in ${CMAKE_BINARY_DIR}/generated/PatcherVersion.h @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/PatcherSettings.h.in ${CMAKE_BINARY_DIR}/generated/PatcherSettings.h @ONLY)
