// Fails with a first line that ends in a carriage return before its line feed.
process.stdout.write('first line\r\nsecond line\n');
process.exitCode = 1;
