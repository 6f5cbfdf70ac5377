// Declares base() by hand instead of through a header; with base.cpp linked, above() returns 2.
int base();
int above() { return base() + 1; }
