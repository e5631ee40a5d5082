// Succeeds, yet writes a warning on both streams; writes the output beside
// the source, as the compiler does.
const fs = require('fs');
const source = process.argv[process.argv.length - 1];
fs.writeFileSync(source.replace(/\.coffee$/, '.js'), '');
fs.writeSync(1, 'warning: something to note\n');
fs.writeSync(2, 'warning: on the error stream\n');
