// The baseline of cli_bench: a C++ program that starts and exits.
int main() { return 0; }
