// Start-up: replaced by the entry that parses flags and settles the folder.
int main() { return 0; }
