// Fails without writing a byte.
process.exitCode = 1;
