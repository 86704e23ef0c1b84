// A fixture in the viewer's place: reads the scene's entry file, then the
// tile it names, and writes their sizes and digests into the page.
function fnv1a(bytes) {
    let hash = 0x811c9dc5;
    for (const byte of bytes) {
        hash ^= byte;
        hash = Math.imul(hash, 0x01000193) >>> 0;
    }
    return hash.toString(16);
}
const entity = { setLocalEulerAngles() {} };
export async function main({ content, settings }) {
    entity.setLocalEulerAngles(0, 0, 180);
    const entry = new Uint8Array(await (await content).arrayBuffer());
    const meta = JSON.parse(new TextDecoder().decode(entry));
    const tile = new Uint8Array(await (await fetch('./scene/' + meta.tile)).arrayBuffer());
    document.getElementById('result').textContent = JSON.stringify({
        entry: { bytes: entry.length, digest: fnv1a(entry) },
        tile: { bytes: tile.length, digest: fnv1a(tile) },
        version: (await settings).version,
    });
}
