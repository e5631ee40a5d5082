// Takes any arguments and never ends, nor prints a byte.
setInterval(() => {}, 1000);
