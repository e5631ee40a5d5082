// Succeeds, yet writes a warning on both streams.
const fs = require('fs');
fs.writeSync(1, 'warning: something to note\n');
fs.writeSync(2, 'warning: on the error stream\n');
