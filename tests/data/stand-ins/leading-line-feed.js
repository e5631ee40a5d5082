// Fails with output whose very first byte is a line feed.
process.stdout.write('\nthe message after an empty first line\n');
process.exitCode = 1;
