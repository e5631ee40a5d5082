// Succeeds, and meanwhile the source is saved again: its date moves to the
// first of January 2100. Writes the output beside the source, as the
// compiler does.
const fs = require('fs');
const source = process.argv[process.argv.length - 1];
fs.writeFileSync(source.replace(/\.coffee$/, '.js'), '');
const date = new Date(Date.UTC(2100, 0, 1));
fs.utimesSync(source, date, date);
