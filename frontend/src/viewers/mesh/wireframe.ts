// The edge list of a wireframe: each triangle (a, b, c) gives the edges
// a–b, b–c and c–a, six indices per triangle. An unindexed primitive is
// taken as triangles 0, 1, 2, …; the list is 16-bit while every vertex
// fits (at most 65,536 vertices), else 32-bit.

export function wireframeIndices(indices: ArrayLike<number> | null, vertexCount: number): Uint16Array | Uint32Array {
  const corners = indices ? indices.length : vertexCount;
  const triangles = Math.floor(corners / 3);
  const edges = vertexCount <= 65_536 ? new Uint16Array(triangles * 6) : new Uint32Array(triangles * 6);
  for (let t = 0; t < triangles; t++) {
    const a = indices ? indices[t * 3] : t * 3;
    const b = indices ? indices[t * 3 + 1] : t * 3 + 1;
    const c = indices ? indices[t * 3 + 2] : t * 3 + 2;
    edges.set([a, b, b, c, c, a], t * 6);
  }
  return edges;
}
