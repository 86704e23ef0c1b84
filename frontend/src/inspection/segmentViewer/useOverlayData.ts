// The segment viewer's database session and overlay reads. The session
// lives while the dialog shows a usable database; every read is tagged
// with the inputs it was made for and dropped when they changed, so a quick
// change of image never shows another image's keypoints or matches.
import { useEffect, useMemo, useState } from "react";
import { rejectionText } from "../../platform/bridge";
import type { ProjectChunk } from "../../state/schemas/chunk";
import {
  acquireFeatureDatabase,
  normaliseImageName,
  readImageKeypoints,
  readImageNameMaps,
  readMatchedImages,
  readMatchPairs,
  type FeatureDatabase,
  type ImageNameMaps,
  type MatchedImage,
} from "../featureDatabase";
import { imageKey } from "./model";

export interface OverlayInputs {
  chunk: ProjectChunk | undefined;
  imageIndex: number;
  usable: boolean; // visible, images tab, reconstructed, not reconstructing, with a database path
  keypointsOn: boolean;
  matchesOn: boolean;
  matchedId: number | null;
}

export interface MatchedEntry extends MatchedImage {
  imageIndex: number; // the image of the segment it names
  name: string;
}

export interface OverlayData {
  session: boolean;
  dbImageId: number | undefined;
  keypointsA: Float32Array | null;
  keypointsB: Float32Array | null;
  pairs: Uint32Array | null;
  matched: MatchedEntry[] | null; // null while loading
  error: string | null;
}

interface Session {
  db: FeatureDatabase;
  maps: ImageNameMaps;
}

// A read's result with the key of the inputs it was made for.
interface Tagged<T> {
  key: string;
  value: T;
}

function useTaggedRead<T>(key: string | null, read: (() => Promise<T>) | null, onError: (text: string) => void) {
  const [result, setResult] = useState<Tagged<T> | null>(null);
  useEffect(() => {
    if (key === null || read === null) return;
    let abandoned = false;
    read().then(
      (value) => {
        if (!abandoned) setResult({ key, value });
      },
      (reason) => {
        if (!abandoned) onError(rejectionText(reason));
      },
    );
    return () => {
      abandoned = true;
    };
    // `read` is made from `key`'s inputs.
  }, [key]);
  return key !== null && result?.key === key ? result.value : undefined;
}

export function useOverlayData(inputs: OverlayInputs): OverlayData {
  const { chunk, usable } = inputs;
  const dbPath = usable && chunk ? chunk.reconstructionInfo.dbPath : null;
  const [session, setSession] = useState<Session | null>(null);
  const [error, setError] = useState<{ key: string; text: string } | null>(null);

  useEffect(() => {
    if (dbPath === null) return;
    const lease = acquireFeatureDatabase(dbPath);
    let ended = false;
    lease.connection
      .then(async (db) => {
        const maps = await readImageNameMaps(db);
        if (!ended) setSession({ db, maps });
      })
      .catch((reason) => {
        if (!ended) setError({ key: dbPath, text: rejectionText(reason) });
      });
    return () => {
      ended = true;
      setSession(null);
      setError(null);
      lease.release();
    };
  }, [dbPath]);

  const image = chunk?.imageExtractedInformationList[inputs.imageIndex];
  const dbImageId = session && image ? session.maps.nameToId.get(imageKey(image)) : undefined;
  const failed = (text: string) => setError({ key: dbPath ?? "", text });

  const wantKeypoints = session !== null && dbImageId !== undefined && (inputs.keypointsOn || inputs.matchesOn);
  const keypointsA = useTaggedRead(
    wantKeypoints ? `${dbPath}|${dbImageId}` : null,
    wantKeypoints ? () => readImageKeypoints(session.db, dbImageId) : null,
    failed,
  );

  const wantMatched = session !== null && dbImageId !== undefined && inputs.matchesOn;
  const matchedRaw = useTaggedRead(
    wantMatched ? `${dbPath}|${dbImageId}` : null,
    wantMatched ? () => readMatchedImages(session.db, dbImageId) : null,
    failed,
  );
  const matched = useMemo(() => {
    if (!matchedRaw || !session || !chunk) return null;
    const byName = new Map<string, number>();
    chunk.imageExtractedInformationList.forEach((item, index) => byName.set(imageKey(item), index));
    const entries: MatchedEntry[] = [];
    for (const entry of matchedRaw) {
      const name = session.maps.idToName.get(entry.imageId);
      const index = name === undefined ? undefined : byName.get(normaliseImageName(name));
      if (index === undefined) continue;
      const item = chunk.imageExtractedInformationList[index];
      entries.push({ ...entry, imageIndex: index, name: item.imageName || item.path });
    }
    return entries;
  }, [matchedRaw, session, chunk]);

  const matchedId = inputs.matchedId;
  const wantPair = wantMatched && matchedId !== null;
  const pair = useTaggedRead(
    wantPair ? `${dbPath}|${dbImageId}|${matchedId}` : null,
    wantPair
      ? () => Promise.all([readImageKeypoints(session.db, matchedId), readMatchPairs(session.db, dbImageId, matchedId)])
      : null,
    failed,
  );

  return {
    session: session !== null,
    dbImageId,
    keypointsA: keypointsA ?? null,
    keypointsB: pair?.[0] ?? null,
    pairs: pair?.[1] ?? null,
    matched: wantMatched ? matched : [],
    error: error && dbPath !== null && error.key === dbPath ? error.text : null,
  };
}
