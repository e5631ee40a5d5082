// Fails after writing 100 MiB, far more than a pipe holds, in lines of 1 MiB.
const fs = require('fs');
const line = Buffer.alloc(1024 * 1024, 'x');
line[line.length - 1] = 0x0a;
fs.writeSync(1, 'huge output follows\n');
for (let i = 0; i < 100; ++i) {
    for (let written = 0; written < line.length;)
        written += fs.writeSync(1, line, written);
}
process.exitCode = 1;
