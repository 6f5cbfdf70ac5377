// Supplies the 1 to which above() adds its own.
int base() { return 1; }
