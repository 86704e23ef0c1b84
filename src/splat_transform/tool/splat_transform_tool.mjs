// The splat-transform tool: `node splat_transform_tool.mjs <operation> <job
// file>` runs one job ("info", "stats", "merge", "convert", "clean") and
// `... gpu-probe` reports whether a WebGPU adapter is available. Every event
// goes to standard output as one line "SPLAT_TRANSFORM:<json>"; the exit
// status is 0 after a result and 1 after an error.
import { closeSync, mkdirSync, openSync, readFileSync, writeSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import { dirname } from 'node:path';
import {
    combine, computeSummary, getInputFormat, getOutputFormat, getSHBands,
    MemoryReadFileSystem, processDataTable, readFile, writeFile
} from '@playcanvas/splat-transform';

const emit = (event) => process.stdout.write(`SPLAT_TRANSFORM:${JSON.stringify(event)}\n`);
const stage = (name, state) => emit({ event: 'stage', name, state });
const log = (level, text) => emit({ event: 'log', level, text });

class ToolError extends Error {
    constructor(code, message) {
        super(message);
        this.code = code;
    }
}

// Files are read whole from disk, one at a time.
const readFs = {
    createSource: (filename, progress) => {
        const memory = new MemoryReadFileSystem();
        memory.set(filename, new Uint8Array(readFileSync(filename)));
        return memory.createSource(filename, progress);
    }
};

const writeFs = {
    createWriter: (filename) => {
        mkdirSync(dirname(filename), { recursive: true });
        const fd = openSync(filename, 'w');
        const writer = {
            bytesWritten: 0,
            write: (data) => {
                writeSync(fd, data);
                writer.bytesWritten += data.byteLength;
            },
            close: () => closeSync(fd)
        };
        return writer;
    },
    mkdir: path => mkdir(path, { recursive: true })
};

const defaultOptions = { iterations: 10, lodSelect: [], unbundled: false, lodChunkCount: 512, lodChunkExtent: 16 };

const read = async (filename) => {
    stage(`read ${filename}`, 'start');
    let tables;
    try {
        tables = await readFile({
            filename, inputFormat: getInputFormat(filename), options: defaultOptions, params: [], fileSystem: readFs
        });
    } catch (error) {
        throw new ToolError('inputUnreadable', `${filename}: ${error.message}`);
    }
    stage(`read ${filename}`, 'end');
    return tables.length === 1 ? tables[0] : combine(tables);
};

const write = async (filename, dataTable, options) => {
    stage(`write ${filename}`, 'start');
    const outputFormat = getOutputFormat(filename, options);
    if (outputFormat === 'voxel') throw new ToolError('gpuUnavailable', 'voxel export needs a WebGPU device');
    // A streamed output is written per level of detail: a splat without
    // levels is level 0 throughout.
    if (outputFormat === 'lod' && !dataTable.hasColumn('lod')) {
        dataTable = await processDataTable(dataTable, [{ kind: 'lod', value: 0 }]);
    }
    await writeFile({ filename, outputFormat, dataTable, options }, writeFs);
    stage(`write ${filename}`, 'end');
    return outputFormat;
};

const isGaussian = table => ['scale_0', 'rot_0', 'opacity'].every(name => table.hasColumn(name));

const lodCounts = (table) => {
    const lod = table.getColumnByName('lod');
    if (!lod) return [table.numRows];
    const counts = [];
    for (const value of lod.data) counts[value] = (counts[value] ?? 0) + 1;
    return Array.from(counts, count => count ?? 0);
};

const gpuProbe = async () => {
    try {
        const { create } = await import('webgpu');
        const adapter = await create([]).requestAdapter();
        if (!adapter) return { gpuAvailable: false, adapter: null };
        return { gpuAvailable: true, adapter: adapter.info?.description || adapter.info?.vendor || null };
    } catch {
        return { gpuAvailable: false, adapter: null };
    }
};

const cleanAction = (action) => {
    if (action.kind === 'decimate') return { kind: 'decimate', count: action.count ?? null, percent: action.percent ?? null };
    const out = { ...action };
    for (const key of Object.keys(out)) if (out[key] === null) delete out[key];
    return out;
};

const operations = {
    info: async (job) => {
        const table = await read(job.input);
        const counts = lodCounts(table);
        return {
            input: job.input,
            format: getInputFormat(job.input),
            gaussian: isGaussian(table),
            numGaussians: table.numRows,
            numLods: counts.length,
            lodCounts: counts,
            shBands: getSHBands(table),
            layers: table.columnNames
        };
    },
    stats: async job => computeSummary(await read(job.input)),
    merge: async (job) => {
        if (!Array.isArray(job.inputs) || job.inputs.length === 0) throw new ToolError('badRequest', 'merge needs at least one input');
        const tables = [];
        for (const input of job.inputs) tables.push(await read(input));
        const merged = combine(tables);
        await write(job.output, merged, defaultOptions);
        return {
            inputs: job.inputs, output: job.output, inputGaussians: tables.map(t => t.numRows), outputGaussians: merged.numRows
        };
    },
    convert: async (job) => {
        log('debug', `gpu mode ${job.gpu}`);
        const table = await read(job.input);
        const options = { ...defaultOptions, ...job.options };
        const format = await write(job.output, table, options);
        return { input: job.input, output: job.output, format, gaussians: table.numRows, usedGpu: false };
    },
    clean: async (job) => {
        log('debug', `gpu mode ${job.gpu}`);
        const actions = job.actions ?? [];
        const needsGpu = actions.some(a => a.kind === 'filterFloaters' || a.kind === 'filterCluster');
        if (needsGpu) {
            if (job.gpu === 'off') throw new ToolError('badRequest', 'floater and cluster filters need the GPU');
            const probe = await gpuProbe();
            if (!probe.gpuAvailable) throw new ToolError('gpuUnavailable', 'no WebGPU adapter is available');
            throw new ToolError('gpuUnavailable', 'this tool has no WebGPU device for the splat library');
        }
        const table = await read(job.input);
        const inputGaussians = table.numRows;
        stage('clean', 'start');
        const cleaned = await processDataTable(table, actions.map(cleanAction));
        stage('clean', 'end');
        await write(job.output, cleaned, defaultOptions);
        return {
            input: job.input,
            output: job.output,
            inputGaussians,
            outputGaussians: cleaned.numRows,
            removedGaussians: inputGaussians - cleaned.numRows,
            usedGpu: false
        };
    }
};

const main = async () => {
    const [operation, jobFile] = process.argv.slice(2);
    if (operation === 'gpu-probe') {
        emit({ event: 'result', data: await gpuProbe() });
        return 0;
    }
    try {
        if (!Object.hasOwn(operations, operation) || !jobFile) {
            throw new ToolError('badRequest', `usage: <info|stats|merge|convert|clean> <job file> or gpu-probe`);
        }
        let job;
        try {
            job = JSON.parse(readFileSync(jobFile, 'utf8'));
        } catch (error) {
            throw new ToolError('badRequest', `cannot read the job file: ${error.message}`);
        }
        emit({ event: 'result', data: await operations[operation](job) });
        return 0;
    } catch (error) {
        emit({ event: 'error', message: error.message, code: error.code ?? 'failed' });
        return 1;
    }
};

process.exitCode = await main();
