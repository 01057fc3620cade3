// Reference for process start-up cost: a static executable that exits at once.
int main() { return 0; }
