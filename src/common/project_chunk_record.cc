// Field table of the chunk record itself.
#include "src/common/json_fields.h"
#include "src/common/project_chunk.h"

namespace corvane::common {

using namespace fields;

// The order of the rows is part of the format: it is the order of the written keys and the
// position in the array form, where chunkFormatVersion is 0, cameraList 10 and georeferenceInfo
// 14. Inserting or moving a row shifts the positions after it, so stored arrays would be read into
// the wrong fields.
template <>
struct RecordFields<ProjectChunk> {
  // Appears in error texts, as in "expected struct ProjectChunk with 22 elements".
  static constexpr std::string_view kName = "ProjectChunk";
  static const auto& Rows() {
    using R = ProjectChunk;
    // Built on the first call and shared from then on, so the returned reference stays valid. Only
    // imageOriginMake has a fallback: without the key, or when an array ends before position 8, it
    // becomes kGenericFrameCamera.
    static const auto rows = std::tuple{
        Required<U64>("chunkFormatVersion", &R::chunk_format_version),
        Required<Text>("chunkName", &R::chunk_name),
        Required<UuidText>("chunkId", &R::chunk_id),
        Required<U64>("chunkCreationUnixTimestamp", &R::chunk_creation_unix_timestamp),
        Required<U64>("chunkLastModificationUnixTimestamp",
                      &R::chunk_last_modification_unix_timestamp),
        Required<Path>("chunkPath", &R::chunk_path),
        Required<Path>("imageOriginPath", &R::image_origin_path),
        Required<Enum<DeviceType>>("imageOriginDeviceType", &R::image_origin_device_type),
        Defaulted<Enum<DeviceMake>>("imageOriginMake", &R::image_origin_make,
                                    DeviceMake::kGenericFrameCamera),
        Required<Enum<DeviceOrderType>>("imageOrderType", &R::image_order_type),
        Required<List<Record<ChunkCamera>>>("cameraList", &R::camera_list),
        Required<List<Record<ImageExtractedInformation>>>(
            "imageExtractedInformationList", &R::image_extracted_information_list),
        Required<Record<ReconstructionInfo>>("reconstructionInfo", &R::reconstruction_info),
        Required<Record<SplatInfo>>("splatInfo", &R::splat_info),
        Required<Record<GeoreferenceInfo>>("georeferenceInfo", &R::georeference_info),
        Required<Record<TilingInfo>>("tilingInfo", &R::tiling_info),
        Required<Enum<ReconstructionWorkflowStep>>("reconstructionWorkflowStep",
                                                   &R::reconstruction_workflow_step),
        Required<Enum<DensifyWorkflowStep>>("densifyWorkflowStep", &R::densify_workflow_step),
        Required<Enum<OrthophotoWorkflowStep>>("orthophotoWorkflowStep",
                                               &R::orthophoto_workflow_step),
        Required<Enum<MeshifyWorkflowStep>>("meshifyWorkflowStep", &R::meshify_workflow_step),
        Required<Bool>("isMergedChunk", &R::is_merged_chunk),
        Required<List<UuidText>>("mergedChunkParentIdList", &R::merged_chunk_parent_id_list),
    };
    return rows;
  }
};

// Generates the members of JsonRecord for this record here. It has to come after the RecordFields
// specialization, which must be declared before anything instantiates it.
template struct JsonRecord<ProjectChunk>;

}  // namespace corvane::common
