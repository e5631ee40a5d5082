// Keeps one CoffeeScript compiler loaded and runs its command line once per
// request, as `node coffee OPTIONS` would, without starting Node again.
//
// Run as `node -e <this> [for-one-scan] <coffee>`. The first line it answers
// says whether it can serve: {"ready":true} or {"ready":false,"why":...}.
// Then each line read is a request {"id","folder","options"}, answered by one
// line {"id","status","output"} (output in base64, standard output and
// standard error interleaved as written) or {"id","cold":true,"why"} when
// this request must be run by a Node of its own after all.
//
// It reads its requests with blocking reads and has no event loop of its own
// to turn, so while it waits it takes no CPU and wakes up for nothing.
//
// Node is given no V8 flag on its command line: any flag there makes V8 refuse
// the code cache Node has for its own modules, which it then compiles from
// source at every start. A compiler for one scan turns optimising off only
// once the modules it needs are loaded.
//
// The compiler's modules are compiled from a code cache of ours when one is
// there for them (in the user's cache folder, under torvane/, named by
// Node's version and flags and by each module's path, size, dates and inode,
// its own bytes checked against a hash before V8 sees them); one that is
// missing, damaged or refused by V8 is compiled from source as Node would,
// and the cache is written anew once the first request has run, so that it
// holds what that compile had to compile too. An entry used is dated anew;
// once a day, after its first request, a driver removes the entries no
// driver has used for a month (each reinstalled compiler leaves a set
// behind).
'use strict';

const crypto = require('crypto');
const {EventEmitter} = require('events');
const fs = require('fs');
const Module = require('module');
const os = require('os');
const path = require('path');
const vm = require('vm');

const coffeeGiven = process.argv[process.argv.length - 1];
const forOneScan = process.argv.length > 2 && process.argv[process.argv.length - 2] === 'for-one-scan';
// One started beside others for one scan does not optimise: the few files
// it gets would not repay the compiles, and the CPU they take on other
// threads is what the scan's other compilers need.
const laterFlags = forOneScan ? '--no-opt' : '';
// The flags it was started with, without this script, and those the
// environment gives Node.
const startFlags = process.execArgv.filter((flag, i, all) => flag !== '-e' && all[i - 1] !== '-e')
                       .concat(process.env.NODE_OPTIONS || []);
const answerFd = 1;

function answer(object)
{
    fs.writeSync(answerFd, JSON.stringify(object) + '\n');
}

// The folders the coffee script tries, in its order, as it names them: a copy
// under the working folder first, its own package last.
function searchList(script)
{
    const found = [];
    const pattern = /path\.join\((process\.cwd\(\)|__dirname),\s*'([^']+)'\)/g;
    let match;
    while ((match = pattern.exec(script)) !== null)
        found.push({fromWorkingFolder: match[1] !== '__dirname', relative: match[2]});
    return found;
}

function findCompiler()
{
    const script = fs.realpathSync(coffeeGiven);
    const binFolder = path.dirname(script);
    if (path.basename(binFolder) !== 'bin')
        throw new Error('it is not in the bin folder of a package');
    const packageFolder = path.dirname(binFolder);
    const name = JSON.parse(fs.readFileSync(path.join(packageFolder, 'package.json'), 'utf8')).name;
    const libName = {coffeescript: 'coffeescript', 'coffee-script': 'coffee-script'}[name];
    if (!libName)
        throw new Error('its package is "' + name + '", not the CoffeeScript compiler');
    const text = fs.readFileSync(script, 'utf8');
    const list = searchList(text);
    if (!/require\([^)]*'\/command'\)\.run\(\)/.test(text) || list.length === 0 ||
        list[list.length - 1].fromWorkingFolder)
        throw new Error('its command script is laid out in a way this driver does not know');
    const lib = fs.realpathSync(path.join(binFolder, list[list.length - 1].relative));
    if (lib !== path.join(packageFolder, 'lib', libName))
        throw new Error('its command script loads a compiler from an unexpected place');
    return {binFolder, list, lib, command: path.join(lib, 'command.js')};
}

// The folder the coffee script would load its compiler from, working where
// the request says.
function chosenLib(compiler, folder)
{
    for (const entry of compiler.list) {
        const candidate = path.join(entry.fromWorkingFolder ? folder : compiler.binFolder, entry.relative);
        if (fs.existsSync(candidate))
            return fs.realpathSync(candidate);
    }
    return null;
}

function cacheFolder()
{
    const given = process.env.XDG_CACHE_HOME;
    const base = given && path.isAbsolute(given) ? given : path.join(os.homedir(), '.cache');
    return path.join(base, 'torvane', 'compiler-code');
}

const hashBytes = 32;
const tidyEveryMs = 24 * 3600 * 1000;
const unusedForMs = 30 * 24 * 3600 * 1000;

// The compiled modules of the compiler's own lib folder: each kept in
// memory, so that running one again (the command's state is fresh for every
// request) compiles nothing, and put in the cache folder once.
class CodeCache {
    constructor(lib)
    {
        this.lib = lib + path.sep;
        this.folder = cacheFolder();
        this.scripts = new Map();
        this.unwritten = [];
    }

    // V8 checks a cache against the source's length only: the key names the
    // file by its inode and its change time too, which every write sets and
    // no one can set back, so an edit that keeps the size and the date
    // still misses.
    keyOf(filename)
    {
        const stats = fs.statSync(filename);
        return crypto.createHash('sha256')
            .update([process.version, process.arch, process.versions.v8, startFlags.join(' '), laterFlags, filename,
                     stats.size, stats.mtimeMs, stats.ctimeMs, stats.ino].join('\0'))
            .digest('hex');
    }

    read(file)
    {
        try {
            const bytes = fs.readFileSync(file);
            const data = bytes.subarray(hashBytes);
            const hash = crypto.createHash('sha256').update(data).digest();
            return bytes.length > hashBytes && hash.equals(bytes.subarray(0, hashBytes)) ? data : undefined;
        } catch (e) {
            return undefined;
        }
    }

    script(content, filename)
    {
        const known = this.scripts.get(filename);
        if (known && known.content === content)
            return known.script;
        let file = null;
        let cachedData;
        try {
            file = path.join(this.folder, this.keyOf(filename) + '.bin');
            cachedData = this.read(file);
        } catch (e) {
            file = null;
        }
        const script = new vm.Script(Module.wrap(content), {filename, cachedData});
        if (file && (!cachedData || script.cachedDataRejected))
            this.unwritten.push({file, script});
        else if (file)
            this.markUsed(file);
        this.scripts.set(filename, {content, script});
        return script;
    }

    // Compiles the lib folder's modules through the cache; the rest as Node does.
    install()
    {
        const cache = this;
        const compile = Module.prototype._compile;
        Module.prototype._compile = function (content, filename) {
            if (!filename.startsWith(cache.lib) || !filename.endsWith('.js'))
                return compile.call(this, content, filename);
            const wrapper = cache.script(content, filename).runInThisContext({displayErrors: true});
            const module = this;
            const require = (id) => module.require(id);
            require.resolve = (request, options) => Module._resolveFilename(request, module, false, options);
            require.resolve.paths = (request) => Module._resolveLookupPaths(request, module);
            require.main = process.mainModule;
            require.extensions = Module._extensions;
            require.cache = Module._cache;
            return wrapper.call(module.exports, module.exports, require, module, filename, path.dirname(filename));
        };
    }

    markUsed(file)
    {
        try {
            const now = new Date();
            fs.utimesSync(file, now, now);
        } catch (e) {
            // An entry not dated anew is only removed sooner, and made again.
        }
    }

    // At most once a day for all drivers together: the first to find the
    // mark a day old takes it.
    removeUnused()
    {
        const now = Date.now();
        const mark = path.join(this.folder, 'last-tidied');
        try {
            if (now - fs.statSync(mark).mtimeMs < tidyEveryMs)
                return;
        } catch (e) {
            // No mark yet: this is the first tidy.
        }
        try {
            fs.mkdirSync(this.folder, {recursive: true, mode: 0o700});
            fs.writeFileSync(mark, '', {mode: 0o600});
            for (const name of fs.readdirSync(this.folder)) {
                const unused = name.endsWith('.bin') ? unusedForMs : name.endsWith('.tmp') ? tidyEveryMs : -1;
                if (unused < 0)
                    continue;
                const file = path.join(this.folder, name);
                if (now - fs.statSync(file).mtimeMs > unused)
                    fs.unlinkSync(file);
            }
        } catch (e) {
            // What is left is tried again another day.
        }
    }

    // Written whole to a name of its own, then renamed: drivers that start
    // together never read half a file.
    write()
    {
        const leftToWrite = this.unwritten;
        this.unwritten = [];
        if (leftToWrite.length === 0)
            return;
        try {
            fs.mkdirSync(this.folder, {recursive: true, mode: 0o700});
            for (const {file, script} of leftToWrite) {
                const data = script.createCachedData();
                const hash = crypto.createHash('sha256').update(data).digest();
                const temporary = `${file}.${process.pid}.tmp`;
                fs.writeFileSync(temporary, Buffer.concat([hash, data]), {mode: 0o600});
                fs.renameSync(temporary, file);
            }
        } catch (e) {
            // Without a cache the next driver compiles from source, as this one did.
        }
    }
}

class Exit {
    constructor(code) { this.code = code; }
}

// What the command does asynchronously happens at once; the callbacks wait in
// order for the command's own code to return, as they would for the event loop.
function deferredFs(queue)
{
    const later = (callback, ...values) => {
        if (typeof callback === 'function')
            queue.push(() => callback(...values));
    };
    const lastCallback = (args) => args[args.length - 1];
    return {
        writeFile(file, data, ...rest) {
            let error = null;
            try {
                fs.writeFileSync(file, data, ...rest.slice(0, -1));
            } catch (e) {
                error = e;
            }
            later(lastCallback(rest), error);
        },
        exists(file, callback) { later(callback, fs.existsSync(file)); },
        mkdir(file, ...rest) {
            let error = null;
            try {
                fs.mkdirSync(file, ...rest.slice(0, -1));
            } catch (e) {
                error = e;
            }
            later(lastCallback(rest), error);
        },
        stat(file, ...rest) {
            let error = null;
            let stats;
            try {
                stats = fs.statSync(file, ...rest.slice(0, -1));
            } catch (e) {
                error = e;
            }
            later(lastCallback(rest), error, stats);
        },
        readFile(file, ...rest) {
            let error = null;
            let data;
            try {
                data = fs.readFileSync(file, ...rest.slice(0, -1));
            } catch (e) {
                error = e;
            }
            later(lastCallback(rest), error, data);
        },
    };
}

const bufferDeprecation = 'Buffer() is deprecated due to security and usability issues. Please use the ' +
                          'Buffer.alloc(), Buffer.allocUnsafe(), or Buffer.from() methods instead.';
const RealBuffer = Buffer;

// Whether the code that called the caller of this lies in a node_modules folder.
function calledFromNodeModules()
{
    const frames = String(new Error().stack).split('\n');
    return frames.length > 3 && frames[3].includes('/node_modules/');
}

// Node tells of a warning once the code that ran has returned, once a
// process for each kind (the advice to trace it only with the first): as a
// Node of its own for each run would, for each request.
function requestWarnings(ticks, write)
{
    let adviceGiven = false;
    let bufferWarned = false;
    const emitWarning = (warning, type, code) => {
        if (type && typeof type === 'object') {
            code = type.code;
            type = type.type;
        }
        let name = typeof type === 'string' ? type : 'Warning';
        let message = warning;
        if (warning instanceof Error) {
            name = warning.name;
            message = warning.message;
            code = warning.code || code;
        }
        if (name === 'DeprecationWarning' && process.noDeprecation)
            return;
        ticks.push(() => {
            write(`(node:${process.pid}) ${code ? `[${code}] ` : ''}${name}: ${message}\n`);
            if (!adviceGiven) {
                adviceGiven = true;
                const flag = name === 'DeprecationWarning' ? 'deprecation' : 'warnings';
                write(`(Use \`node --trace-${flag} ...\` to show where the warning was created)\n`);
            }
        });
    };
    function RequestBuffer(value, encodingOrOffset, length)
    {
        if (!bufferWarned && !calledFromNodeModules()) {
            bufferWarned = true;
            emitWarning(bufferDeprecation, 'DeprecationWarning', 'DEP0005');
        }
        return typeof value === 'number' ? RealBuffer.alloc(value)
                                         : RealBuffer.from(value, encodingOrOffset, length);
    }
    Object.setPrototypeOf(RequestBuffer, RealBuffer);
    RequestBuffer.prototype = RealBuffer.prototype;
    return {emitWarning, Buffer: RequestBuffer};
}

// Standard output and error as the command sees them: each request's writes
// go to that request's output. Node's own streams are never made, which would
// load its stream and socket modules; answers go to the descriptor itself.
let capturing = null;
function requestStream(fd)
{
    const stream = new EventEmitter();
    stream.fd = fd;
    stream.writable = true;
    stream.write = (chunk, encoding, callback) => (capturing ? capturing(chunk, encoding, callback) : true);
    return stream;
}
for (const [name, fd] of [['stdout', 1], ['stderr', 2]]) {
    const stream = requestStream(fd);
    Object.defineProperty(process, name, {configurable: true, enumerable: true, get: () => stream});
}

// The command loads child_process at once and calls it only to run what it
// compiled, which a compile to files never does: loaded only if called.
// libFolder ends with the separator, as the code cache's does.
function loadChildProcessWhenCalled(libFolder)
{
    const load = Module._load;
    Module._load = function (request, parent, isMain) {
        if (request !== 'child_process' || !parent || typeof parent.filename !== 'string' ||
            !parent.filename.startsWith(libFolder))
            return load.call(this, request, parent, isMain);
        return new Proxy({}, {
            get: (target, name) => (...args) => load.call(Module, request, parent, false)[name](...args),
        });
    };
}

function serve(compiler, request)
{
    if (chosenLib(compiler, request.folder) !== compiler.lib)
        return {id: request.id, cold: true, why: 'another compiler is found from that folder'};
    const output = [];
    const capture = (chunk, encoding, callback) => {
        output.push(RealBuffer.isBuffer(chunk)
                        ? RealBuffer.from(chunk)
                        : RealBuffer.from(String(chunk), typeof encoding === 'string' ? encoding : 'utf8'));
        const done = typeof encoding === 'function' ? encoding : callback;
        if (typeof done === 'function')
            done();
        return true;
    };
    const queue = [];
    const ticks = [];
    const replaced = deferredFs(queue);
    const warnings = requestWarnings(ticks, (text) => output.push(RealBuffer.from(text, 'utf8')));
    const saved = {
        argv: process.argv, exit: process.exit, exitCode: process.exitCode, emitWarning: process.emitWarning,
        fs: Object.fromEntries(Object.keys(replaced).map((name) => [name, fs[name]])),
    };
    let status = 0;
    let unexpected = null;
    try {
        process.chdir(request.folder);
        process.argv = [process.execPath, coffeeGiven].concat(request.options);
        process.exitCode = undefined;
        process.exit = (code) => {
            throw new Exit(code === undefined ? (process.exitCode || 0) : code);
        };
        capturing = capture;
        Object.assign(fs, replaced);
        process.emitWarning = warnings.emitWarning;
        global.Buffer = warnings.Buffer;
        // Its own state is fresh for every run; the compiler stays loaded.
        delete require.cache[compiler.command];
        require(compiler.command).run();
        while (ticks.length > 0 || queue.length > 0)
            (ticks.length > 0 ? ticks : queue).shift()();
        status = process.exitCode || 0;
    } catch (e) {
        if (e instanceof Exit)
            status = e.code;
        else
            unexpected = e;
    } finally {
        global.Buffer = RealBuffer;
        process.emitWarning = saved.emitWarning;
        Object.assign(fs, saved.fs);
        capturing = null;
        process.exit = saved.exit;
        process.exitCode = saved.exitCode;
        process.argv = saved.argv;
    }
    if (unexpected)
        return {id: request.id, cold: true, why: String(unexpected && unexpected.message)};
    return {id: request.id, status: Number(status) & 0xff, output: RealBuffer.concat(output).toString('base64')};
}

function requests(onLine)
{
    const chunk = Buffer.alloc(64 * 1024);
    let pending = Buffer.alloc(0);
    for (;;) {
        let read;
        try {
            read = fs.readSync(0, chunk, 0, chunk.length, null);
        } catch (e) {
            if (e.code === 'EAGAIN' || e.code === 'EINTR')
                continue;
            throw e;
        }
        if (read === 0)
            return;
        pending = Buffer.concat([pending, chunk.subarray(0, read)]);
        let end;
        while ((end = pending.indexOf(10)) >= 0) {
            const line = pending.subarray(0, end).toString('utf8');
            pending = pending.subarray(end + 1);
            if (line.length > 0)
                onLine(line);
        }
    }
}

let compiler;
let codeCache;
let tidied = false;
try {
    compiler = findCompiler();
    codeCache = new CodeCache(compiler.lib);
    loadChildProcessWhenCalled(codeCache.lib);
    // Node's modules are loaded: a flag set from here on costs nothing more.
    if (laterFlags)
        require('v8').setFlagsFromString(laterFlags);
    codeCache.install();
    require(compiler.command);
} catch (e) {
    answer({ready: false, why: String(e && e.message)});
    process.exit(0);
}
answer({ready: true});
requests((line) => {
    let request;
    try {
        request = JSON.parse(line);
    } catch (e) {
        return;
    }
    const served = serve(compiler, request);
    // Before the answer: whoever hears it may end this driver at once, and
    // the cache it leaves is then whole.
    codeCache.write();
    answer(served);
    if (!tidied) {
        tidied = true;
        codeCache.removeUnused();
    }
});
process.exit(0);
