"""The Python test kit of the project, written once and imported by the
end-to-end tests, the demonstration, the benchmark and the tools' tests:

    scenario_server  a loopback HTTP server that answers each path with exact bytes
    wine             the Wine environment, the prefix, a display of one's own
    presets          the ports and paths that the CMake presets give
    signing          signing programs with the test certificates
"""
