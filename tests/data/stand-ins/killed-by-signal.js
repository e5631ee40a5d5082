// Dies by a signal after saying so: there is no exit status at all.
require('fs').writeSync(1, 'about to be killed\n');
process.kill(process.pid, 'SIGKILL');
