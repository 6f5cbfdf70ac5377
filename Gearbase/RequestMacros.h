// Helpers for request tables written as X-macro rows (Gearbase/GearbaseRequests.def):
// a row names its member's parameter types as one parenthesized list, such as
// `(DeviceIDPtr, CallIdentifier, ErrorCompletion)`, and these turn it into a
// parameter list, with or without names, and into the names to pass on.
//
//     KORVEL_REQUEST_TYPES (A, B)       ->  A, B
//     KORVEL_REQUEST_PARAMETERS (A, B)  ->  A a1, B a2
//     KORVEL_REQUEST_ARGUMENTS (A, B)   ->  std::move(a1), std::move(a2)
//
// A list has one to five types; a type holds no top-level comma (use an alias).
#pragma once

#define KORVEL_REQUEST_TYPES(...) __VA_ARGS__

#define KORVEL_REQUEST_PICK(t1, t2, t3, t4, t5, name, ...) name

#define KORVEL_REQUEST_PARAMETERS(...)                                                                           \
    KORVEL_REQUEST_PICK(__VA_ARGS__, KORVEL_REQUEST_P5, KORVEL_REQUEST_P4, KORVEL_REQUEST_P3, KORVEL_REQUEST_P2, \
                        KORVEL_REQUEST_P1, )                                                                     \
    (__VA_ARGS__)
#define KORVEL_REQUEST_P1(A) A a1
#define KORVEL_REQUEST_P2(A, B) A a1, B a2
#define KORVEL_REQUEST_P3(A, B, C) A a1, B a2, C a3
#define KORVEL_REQUEST_P4(A, B, C, D) A a1, B a2, C a3, D a4
#define KORVEL_REQUEST_P5(A, B, C, D, E) A a1, B a2, C a3, D a4, E a5

#define KORVEL_REQUEST_ARGUMENTS(...)                                                                            \
    KORVEL_REQUEST_PICK(__VA_ARGS__, KORVEL_REQUEST_A5, KORVEL_REQUEST_A4, KORVEL_REQUEST_A3, KORVEL_REQUEST_A2, \
                        KORVEL_REQUEST_A1, )                                                                     \
    (__VA_ARGS__)
#define KORVEL_REQUEST_A1(A) std::move(a1)
#define KORVEL_REQUEST_A2(A, B) std::move(a1), std::move(a2)
#define KORVEL_REQUEST_A3(A, B, C) std::move(a1), std::move(a2), std::move(a3)
#define KORVEL_REQUEST_A4(A, B, C, D) std::move(a1), std::move(a2), std::move(a3), std::move(a4)
#define KORVEL_REQUEST_A5(A, B, C, D, E) std::move(a1), std::move(a2), std::move(a3), std::move(a4), std::move(a5)
