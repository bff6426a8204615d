// The error family of the updater: one plain record of three values, copied
// by value; the derived types differ in type only, so a catch site can choose.
#pragma once

#include <cstdint>

struct EBaseException {
    int32_t code;
    const char* message;  // static text, never owned
    int32_t value;

    EBaseException(int32_t code_, const char* message_, int32_t value_)
        : code(code_), message(message_), value(value_) {}
};

struct EFileUtilsException : EBaseException {
    using EBaseException::EBaseException;
};

struct EHttpException : EBaseException {
    using EBaseException::EBaseException;
};

struct EHttpGetException : EHttpException {
    using EHttpException::EHttpException;
};

struct ESimpleXmlException : EBaseException {
    using EBaseException::EBaseException;
};

struct EThreadException : EBaseException {
    using EBaseException::EBaseException;
};
