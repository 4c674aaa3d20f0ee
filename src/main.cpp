// Start-up of Harrowmark.
int main() { return 0; }
