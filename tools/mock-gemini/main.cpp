// Placeholder; the stand-in model server is being written.
int main() { return 0; }
