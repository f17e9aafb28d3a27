// SPDX-License-Identifier: MIT
// The cost of a process at all: a static program that does nothing.
int main() { return 0; }
