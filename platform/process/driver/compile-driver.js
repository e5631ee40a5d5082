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
//
// Run as `node --snapshot-blob <image> --build-snapshot <this> <coffee>`, it
// loads the compiler, compiles a few samples so that V8 has compiled what a
// compile calls, and leaves all of it in a start image. Node started from
// that image (`node --snapshot-blob <image> [for-one-scan] <coffee>`) has the
// compiler loaded from the start and serves as above; should any of the
// compiler's files have changed since, it loads the compiler afresh as
// without an image and says so in its first answer ({"ready":true,
// "stale":true}). Only Node's own modules can be loaded while an image is
// made, so the compiler's modules are loaded by a small loader of ours then.
'use strict';

const {EventEmitter} = require('events');
const fs = require('fs');
const os = require('os');
const path = require('path');
const v8 = require('v8');
const vm = require('vm');

let coffeeGiven = process.argv[process.argv.length - 1];
let forOneScan = process.argv.length > 2 && process.argv[process.argv.length - 2] === 'for-one-scan';
// One started beside others for one scan does not optimise: the few files
// it gets would not repay the compiles, and the CPU they take on other
// threads is what the scan's other compilers need.
const laterFlags = () => (forOneScan ? '--no-opt' : '');
// The flags it was started with, without this script, and those the
// environment gives Node.
const startFlags = () => process.execArgv.filter((flag, i, all) => flag !== '-e' && all[i - 1] !== '-e')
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
    // What it read to find the compiler, which an image must find unchanged.
    const read = [script, path.join(packageFolder, 'package.json')];
    return {binFolder, list, lib, command: path.join(lib, 'command.js'), read};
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
        return require('crypto').createHash('sha256')
            .update([process.version, process.arch, process.versions.v8, startFlags().join(' '), laterFlags(), filename,
                     stats.size, stats.mtimeMs, stats.ctimeMs, stats.ino].join('\0'))
            .digest('hex');
    }

    read(file)
    {
        try {
            const bytes = fs.readFileSync(file);
            const data = bytes.subarray(hashBytes);
            const hash = require('crypto').createHash('sha256').update(data).digest();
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
        const script = new vm.Script(require('module').wrap(content), {filename, cachedData});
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
        const Module = require('module');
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
                const hash = require('crypto').createHash('sha256').update(data).digest();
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
// Also once started from an image, where Node has made its process object afresh.
function installStreams()
{
    for (const [name, fd] of [['stdout', 1], ['stderr', 2]]) {
        const stream = requestStream(fd);
        Object.defineProperty(process, name, {configurable: true, enumerable: true, get: () => stream});
    }
}

// The command loads child_process at once and calls it only to run what it
// compiled, which a compile to files never does: loaded only if called.
function whenCalled(load)
{
    return new Proxy({}, {get: (target, name) => (...args) => load()[name](...args)});
}

// libFolder ends with the separator, as the code cache's does.
function loadChildProcessWhenCalled(libFolder)
{
    const Module = require('module');
    const load = Module._load;
    Module._load = function (request, parent, isMain) {
        if (request !== 'child_process' || !parent || typeof parent.filename !== 'string' ||
            !parent.filename.startsWith(libFolder))
            return load.call(this, request, parent, isMain);
        return whenCalled(() => load.call(Module, request, parent, false));
    };
}

const isBuilding = () => Boolean(v8.startupSnapshot && v8.startupSnapshot.isBuildingSnapshot());

function stampOf(file)
{
    const stats = fs.statSync(file);
    return [file, stats.size, stats.mtimeMs, stats.ctimeMs, stats.ino].join('\0');
}

// The compiler's modules loaded as Node's loader would load them, for an
// image: while one is made, only Node's own modules can be required. Each
// file read is stamped, so that a start from the image can tell whether it
// still holds what is installed.
class ImageLoader {
    constructor(compiler)
    {
        this.modules = new Map();
        this.compiled = new Map();
        this.stamps = compiler.read.map(stampOf);
    }

    unchanged()
    {
        try {
            return this.stamps.every((stamp) => stampOf(stamp.split('\0')[0]) === stamp);
        } catch (e) {
            return false;
        }
    }

    resolve(request, folder)
    {
        const base = path.resolve(folder, request);
        const asFolder = /(^|\/)\.{0,2}$|\/$/.test(request);
        const candidates = (asFolder ? [] : [base, base + '.js', base + '.json']).concat(path.join(base, 'index.js'));
        for (const candidate of candidates) {
            try {
                if (fs.statSync(candidate).isFile())
                    return candidate;
            } catch (e) {
                // Not there: the next one.
            }
        }
        const error = new Error(`Cannot find module '${request}'`);
        error.code = 'MODULE_NOT_FOUND';
        throw error;
    }

    requireFor(filename)
    {
        const folder = path.dirname(filename);
        const moduleRequire = (request) => {
            if (request === 'child_process')
                return whenCalled(() => require('child_process'));
            if (/^\.\.?(\/|$)/.test(request) || path.isAbsolute(request))
                return this.load(this.resolve(request, folder));
            // Node's own modules while the image is made; once it runs, the
            // rest as Node finds it.
            try {
                return require(request);
            } catch (e) {
                if (isBuilding())
                    throw e;
                return require('module').createRequire(filename)(request);
            }
        };
        moduleRequire.resolve = (request) => this.resolve(request, folder);
        moduleRequire.extensions = {};
        moduleRequire.cache = {};
        return moduleRequire;
    }

    load(file)
    {
        const known = this.modules.get(file);
        return known ? known.exports : this.run(file);
    }

    // Runs the module afresh, as after it was removed from require's cache.
    run(file)
    {
        const module = {exports: {}, filename: file, id: file, loaded: false, children: [], paths: []};
        this.modules.set(file, module);
        try {
            if (file.endsWith('.json')) {
                module.exports = JSON.parse(this.read(file));
            } else {
                const wrapper = this.compiled.get(file) ||
                                vm.compileFunction(this.read(file),
                                                   ['exports', 'require', 'module', '__filename', '__dirname'],
                                                   {filename: file});
                this.compiled.set(file, wrapper);
                wrapper.call(module.exports, module.exports, this.requireFor(file), module, file,
                             path.dirname(file));
            }
        } catch (e) {
            this.modules.delete(file);
            throw e;
        }
        module.loaded = true;
        return module.exports;
    }

    read(file)
    {
        if (!this.compiled.has(file))
            this.stamps.push(stampOf(file));
        const content = fs.readFileSync(file, 'utf8');
        return content.charCodeAt(0) === 0xfeff ? content.slice(1) : content;
    }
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
        compiler.runCommand();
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

// Loads the compiler through Node's own loader.
function loadWithNode()
{
    const Module = require('module');
    const compiler = findCompiler();
    compiler.codeCache = new CodeCache(compiler.lib);
    loadChildProcessWhenCalled(compiler.codeCache.lib);
    // Node's modules are loaded: a flag set from here on costs nothing more.
    if (laterFlags())
        v8.setFlagsFromString(laterFlags());
    compiler.codeCache.install();
    const load = () => Module.createRequire(compiler.command)(compiler.command);
    load();
    // Its own state is fresh for every run; the compiler stays loaded.
    compiler.runCommand = () => {
        delete Module._cache[compiler.command];
        load().run();
    };
    return compiler;
}

function startWithNode()
{
    try {
        return loadWithNode();
    } catch (e) {
        answer({ready: false, why: String(e && e.message)});
        process.exit(0);
    }
    return null;
}

function serveRequests(compiler, stale)
{
    answer(stale ? {ready: true, stale: true} : {ready: true});
    const codeCache = compiler.codeCache || new CodeCache(compiler.lib);
    let tidied = false;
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
}

// Sources that take the compiler through most of what it does: code of many
// kinds, a literate source and a failing one, with each option.
const samples = {
    'sample.coffee': `###
A block comment
###
{join} = require 'path'
[first, rest...] = [1, 2, 3]
square = (x) -> x * x
cube = (x = 2) => square(x) * x
greet = (name, others...) -> "hello #{name}, #{others.join ', '}"
class Shape
  @count: 0
  constructor: (@name, options = {}) ->
    {@width, @height} = options
    Shape.count += 1
  area: -> @width * @height
  describe: => "#{@name}: #{@area()}"
class Square extends Shape
  area: -> super() + 0
evens = (x for x in [1..10] when x % 2 is 0)
table = {one: 1, two: 2, 'three': 3}
for own key, value of table
  continue unless value?
  console.log key, value
total = 0
total += n for n in [0...5] by 2
i = 0
while i < 3
  i++
until i is 0
  i--
label = switch first
  when 1, 2 then 'small'
  when 3 then 'three'
  else 'big'
try
  JSON.parse '{'
catch error
  console.error error?.message
finally
  done = yes
text = """
  many #{first}
  lines
"""
pattern = /// ^ [a-z]+ (\\d*) $ ///i
matches = 'abc12'.match(pattern) ? []
value = table.four ? table.one
table.five ?= 5
ok = not done or (first != 1 and 'one' of table)
slice = rest[0..1]
wait = (ms, callback) -> setTimeout callback, ms
do -> console.log typeof square, new Square('s', width: 2, height: 2).describe()
module.exports = {square, cube, greet, Shape, Square, evens, label, text, matches, value, ok, slice, wait}
`,
    'notes.litcoffee': 'Prose, then code:\n\n    double = (x) -> x * 2\n    console.log double 4\n',
    'broken.coffee': 'values = [1, 2\nbroken = ->\n  )\n',
};

function warmUp(compiler)
{
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'torvane-image-'));
    const here = process.cwd();
    try {
        for (const [name, text] of Object.entries(samples))
            fs.writeFileSync(path.join(folder, name), text);
        const out = path.join(folder, 'out');
        const runs = [
            ['-c', '-o', out, 'sample.coffee', 'broken.coffee'],
            ['-c', '-b', '--no-header', '-m', '-o', out, 'sample.coffee'],
            ['-c', '-M', 'sample.coffee'],
            ['-c', 'notes.litcoffee'],
        ];
        for (let round = 0; round < 3; ++round) {
            for (const options of runs)
                serve(compiler, {id: 0, folder, options});
        }
    } finally {
        process.chdir(here);
        fs.rmSync(folder, {recursive: true, force: true});
    }
}

// While Node makes an image: the compiler loaded and warmed, and what runs
// when Node starts from it.
function buildImage()
{
    const compiler = findCompiler();
    const loader = new ImageLoader(compiler);
    const madeFor = coffeeGiven;
    compiler.runCommand = () => loader.run(compiler.command).run();
    installStreams();
    loader.load(compiler.command);
    warmUp(compiler);
    v8.startupSnapshot.setDeserializeMainFunction(() => {
        coffeeGiven = process.argv[process.argv.length - 1];
        forOneScan = process.argv.length > 2 && process.argv[process.argv.length - 2] === 'for-one-scan';
        installStreams();
        if (coffeeGiven !== madeFor || !loader.unchanged())
            serveRequests(startWithNode(), true);
        if (laterFlags())
            v8.setFlagsFromString(laterFlags());
        serveRequests(compiler, false);
    });
}

if (isBuilding()) {
    buildImage();
} else {
    installStreams();
    serveRequests(startWithNode(), false);
}
