// Fails after alternating between the two output streams.
const fs = require('fs');
fs.writeSync(1, 'out 1\n');
fs.writeSync(2, 'err 1\n');
fs.writeSync(1, 'out 2\n');
fs.writeSync(2, 'err 2\n');
process.exitCode = 1;
