// Fails with its arguments, one to a line after a header line, so the test can
// read back exactly what the compile job passed.
process.stdout.write('arguments\n' + process.argv.slice(2).join('\n') + '\n');
process.exitCode = 1;
