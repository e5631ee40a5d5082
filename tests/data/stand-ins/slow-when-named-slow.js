// Succeeds, writing a stand-in output beside the source. A source whose name
// contains "slow" takes a second, and leaves "<source>.started" beside it
// first, so a test knows the compile is under way.
const fs = require('fs');
const source = process.argv[process.argv.length - 1];
if (source.includes('slow')) {
    fs.writeFileSync(source + '.started', '');
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1000);
}
fs.writeFileSync(source.replace(/\.coffee$/, '.js'), '// compiled\n');
