// The translation unit that compiles the shared precompiled headers (KorvelPch_*
// targets, cmake/Korvel.cmake); it holds no code of its own.
