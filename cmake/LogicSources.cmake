# The parts of the updater that need no Windows, in one library that both the
# MinGW build and a native build (sanitizers, fuzzing) compile.
set(PATCHER_LOGIC_SOURCES
  app/DecimalValue.cpp
  app/FolderEntries.cpp
  app/UpdateDecision.cpp
  core/FileUtils.cpp
  core/LogLine.cpp
  core/Sha256.cpp
  core/SimpleXml.cpp
  core/Codes.cpp
  net/HttpResponse.cpp
  net/Redirect.cpp
  net/Url.cpp
  proxy/ProxyAuth.cpp
  proxy/ProxyList.cpp
  policy/PolicyRules.cpp
  trust/Der.cpp
  trust/PeLayout.cpp
  trust/SignatureContents.cpp
  trust/Timestamp.cpp
  trust/SignerTrust.cpp
  ui/BarWidth.cpp
  ui/StatusText.cpp)
