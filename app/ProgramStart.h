#pragma once

// Starting the programs that the sequence hands over to: the update
// program and the main program, each from the current folder.

#include "app/UpdateDecision.h"

// Starts a program of the current folder by its full path (a bare name
// would let the shell find another program of that name: App Paths, the
// search path), with parameters (null: none), and writes the "program"
// line of the log. Done before the process ends; the shell shows no box of
// its own.
ProgramStart StartProgram(const char* name, const char* parameters);
