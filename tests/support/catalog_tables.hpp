/*
 * Holds the expected catalog data as Markdown tables in raw strings: the first line names the
 * columns, the second is the separator, and each further line is one record. The four image tables
 * list the same 16 ids in the same order, so one model is spread over four rows. The edit models
 * are joined by model_id between kEditModels and kEditFiles, and from there by filename to
 * kEditSizes. Every cell is plain text, and words such as (empty), (none) and null stand for
 * missing values. The strings begin directly with the header and end without a line break.
 */
#pragma once
// The published tables of the built-in model catalog and edit-model list, kept verbatim so the
// golden tests compare the compiled data with them field by field.

namespace quellora::test_tables {

// purposes and content hold lists separated by a comma and a space, and their order is part of the
// text. (empty) means no entry and is not itself a value. pair_with has to agree in both
// directions: hat_s_x4 names hat_s_x4_face and that row names hat_s_x4, and the same holds for the
// hat_l pair. In these rows fixes is filled exactly where native_scale is 1, so a new restoration
// model needs both.
inline constexpr const char* kImageIdentity = R"TABLE(| `model_id` | `name` | `display_name` | `architecture` | `filename` | `native_scale` | `stage` | `purposes` | `content` | `fixes` | `pair_with` |
|---|---|---|---|---|---|---|---|---|---|---|
| hat_s_x4 | HAT-S ×4 — Slim | HAT-S ×4 | HAT | HAT-S_SRx4.pth | 4 | upscale | general, photo | photo | (empty) | hat_s_x4_face |
| hat_s_x4_face | HAT-S ×4 Face — Restoration | HAT-S ×4 Face | HAT | base_95k_interp_a0p1.pth | 4 | face_restore | face, photo | face, photo | (empty) | hat_s_x4 |
| hat_l_x4_imagenet | HAT-L ×4 ImageNet — Large | HAT-L ×4 ImageNet | HAT | HAT-L_SRx4_ImageNet-pretrain.pth | 4 | upscale | general, photo | photo | (empty) | hat_l_x4_face |
| hat_l_x4_face | HAT-L ×4 Face — Restoration | HAT-L ×4 Face | HAT | hat_l_x4_face_task4.pth | 4 | face_restore | face, photo | face, photo | (empty) | hat_l_x4_imagenet |
| denoise_realplksr_1x | RealPLKSR Denoise — Slim | RealPLKSR Denoise | RealPLKSR | 1xDeNoise_realplksr_otf.pth | 1 | restore | denoise, photo | photo | noise | (empty) |
| nafnet_sidd_width64 | NAFNet SIDD Width64 — Large | NAFNet SIDD Width64 | NAFNet | NAFNet-SIDD-width64.pth | 1 | restore | denoise, photo | photo | noise | (empty) |
| realplksr_hfa2k_anime_x4 | RealPLKSR 4x HFA2k — Anime | RealPLKSR ×4 HFA2k | RealPLKSR | 4xHFA2k_ludvae_realplksr_dysample.pth | 4 | upscale | illustration, anime, general | photo, illustration | (empty) | (empty) |
| span_photo_x4 | SPAN 4x NomosUni — Quick | SPAN ×4 NomosUni | SPAN | 4xNomosUni_span_multijpg.pth | 4 | upscale | photo, general | photo | (empty) | (empty) |
| realplksr_nomoswebphoto_x4 | RealPLKSR 4x NomosWebPhoto — Best | RealPLKSR ×4 NomosWebPhoto | RealPLKSR | 4xNomosWebPhoto_RealPLKSR.pth | 4 | upscale | photo, general | photo | (empty) | (empty) |
| realesrgan_x2plus | Real-ESRGAN ×2 — Compact | Real-ESRGAN ×2 | RealESRGAN | RealESRGAN_x2plus.pth | 2 | upscale | photo, general | photo | (empty) | (empty) |
| fbcnn_color | FBCNN Color — JPEG Restoration | FBCNN Color | FBCNN | fbcnn_color.pth | 1 | deblock | restoration, photo | photo | jpeg | (empty) |
| nafnet_gopro_deblur | NAFNet GoPro Deblur | NAFNet GoPro Deblur | NAFNet | NAFNet-GoPro-width64.pth | 1 | restore | deblur, restoration, photo | photo | blur | (empty) |
| realesrgan_x4plus | Real-ESRGAN ×4 — Classic | Real-ESRGAN ×4 | RealESRGAN | RealESRGAN_x4plus.pth | 4 | upscale | photo, general | photo | (empty) | (empty) |
| realesrgan_x4plus_anime_6b | Real-ESRGAN ×4 Anime — Fast | Real-ESRGAN ×4 Anime | RealESRGAN | RealESRGAN_x4plus_anime_6B.pth | 4 | upscale | illustration, anime | illustration | (empty) | (empty) |
| swinir_m_real_x4_gan | SwinIR ×4 Real — Transformer | SwinIR ×4 Real | SwinIR | 003_realSR_BSRGAN_DFO_s64w8_SwinIR-M_x4_GAN.pth | 4 | upscale | photo, general | photo | (empty) | (empty) |
| scunet_color_real_psnr | SCUNet Color — Blind Denoise | SCUNet Color | SCUNet | scunet_color_real_psnr.pth | 1 | restore | denoise, photo | photo | noise | (empty) |)TABLE";

// The estimates do not follow from the file size: hat_s_x4_face is half as large as hat_s_x4 but
// has the same memory and time figures. time_factor cannot be worked out from speed_factor either,
// since 0.85 stands beside a time of 0.25 in one row and of 0.85 in another. speed_tier does keep
// step with speed_factor here: 0.3 is tier 1, 0.45 to 0.7 is tier 2, and 0.85 upwards is tier 3.
// Changing a factor across one of these gaps calls for a look at the tier.
inline constexpr const char* kImageCost = R"TABLE(| `model_id` | `size_bytes` | `vram_estimate_mb` | `memory_factor` | `time_factor` | `speed_factor` | `quality_tier` | `speed_tier` | `recommended_halo` | `support_tier` |
|---|---|---|---|---|---|---|---|---|---|
| hat_s_x4 | 81089561 | 2000 | 0.65 | 0.65 | 0.65 | 2 | 2 | 16 | supported |
| hat_s_x4_face | 40484805 | 2000 | 0.65 | 0.65 | 0.65 | 2 | 2 | 16 | labs |
| hat_l_x4_imagenet | 165774123 | 6000 | 1.8 | 1.8 | 0.3 | 3 | 1 | 16 | supported |
| hat_l_x4_face | 165676233 | 6000 | 1.8 | 1.8 | 0.3 | 3 | 1 | 16 | labs |
| denoise_realplksr_1x | 29559554 | 1000 | 0.38 | 0.25 | 0.85 | 2 | 3 | 8 | supported |
| nafnet_sidd_width64 | 464154961 | 4000 | 1.45 | 1.25 | 0.5 | 3 | 2 | 32 | supported |
| realplksr_hfa2k_anime_x4 | 29715988 | 800 | 0.88 | 0.85 | 0.85 | 2 | 3 | 16 | labs |
| span_photo_x4 | 4546346 | 500 | 0.92 | 0.96 | 0.96 | 1 | 3 | 16 | supported |
| realplksr_nomoswebphoto_x4 | 29683482 | 1200 | 0.8 | 0.7 | 0.7 | 4 | 2 | 16 | labs |
| realesrgan_x2plus | 67061725 | 1800 | 1.05 | 1.0 | 0.55 | 2 | 2 | 16 | supported |
| fbcnn_color | 287755111 | 2500 | 1.25 | 1.15 | 0.45 | 2 | 2 | 32 | supported |
| nafnet_gopro_deblur | 271778961 | 1500 | 0.75 | 0.65 | 0.65 | 2 | 2 | 32 | supported |
| realesrgan_x4plus | 67040989 | 1800 | 1.05 | 1.0 | 0.55 | 2 | 2 | 16 | supported |
| realesrgan_x4plus_anime_6b | 17938799 | 900 | 0.6 | 0.45 | 0.9 | 2 | 3 | 16 | supported |
| swinir_m_real_x4_gan | 67129861 | 2500 | 1.2 | 1.3 | 0.45 | 3 | 2 | 16 | supported |
| scunet_color_real_psnr | 71982841 | 1500 | 0.9 | 0.8 | 0.7 | 2 | 2 | 16 | supported |)TABLE";

// commercial_use_allowed has three states, and null must not be read as false: it goes with the
// status "unclear" in the two face models. The same two rows are the ones that require accepted
// terms and forbid the automated download, so these columns change together.
// redistribution_allowed cannot be derived from the licence name: of the four CC BY 4.0 rows two
// say true and two say false. A new row therefore needs every column filled in by hand.
inline constexpr const char* kImageRights = R"TABLE(| `model_id` | `license_name` | `rights_status` | `commercial_use_status` | `commercial_use_allowed` | `redistribution_allowed` | `attribution_required` | `terms_acceptance_required` | `automated_download_allowed` |
|---|---|---|---|---|---|---|---|---|
| hat_s_x4 | Apache-2.0 | verified | allowed | true | false | true | false | true |
| hat_s_x4_face | Checkpoint rights unverified | unresolved | unclear | null | false | true | true | false |
| hat_l_x4_imagenet | Apache-2.0 | verified | allowed | true | false | true | false | true |
| hat_l_x4_face | Checkpoint rights unverified | unresolved | unclear | null | false | true | true | false |
| denoise_realplksr_1x | CC BY 4.0 | attribution | allowed | true | false | true | false | true |
| nafnet_sidd_width64 | MIT | verified | allowed | true | false | false | false | true |
| realplksr_hfa2k_anime_x4 | CC BY 4.0 | attribution | allowed | true | true | true | false | true |
| span_photo_x4 | CC BY 4.0 | attribution | allowed | true | false | true | false | true |
| realplksr_nomoswebphoto_x4 | CC BY 4.0 | attribution | allowed | true | true | true | false | true |
| realesrgan_x2plus | BSD-3-Clause | verified | allowed | true | false | true | false | true |
| fbcnn_color | Apache-2.0 | verified | allowed | true | false | true | false | true |
| nafnet_gopro_deblur | MIT | verified | allowed | true | false | false | false | true |
| realesrgan_x4plus | BSD-3-Clause | verified | allowed | true | false | true | false | true |
| realesrgan_x4plus_anime_6b | BSD-3-Clause | verified | allowed | true | false | true | false | true |
| swinir_m_real_x4_gan | Apache-2.0 | verified | allowed | true | false | true | false | true |
| scunet_color_real_psnr | Apache-2.0 | verified | allowed | true | false | true | false | true |)TABLE";

// Here a cell is one whole text. Commas and semicolons are punctuation, so the splitting that
// suits the list columns of kImageIdentity would tear these sentences apart. A text must not
// contain a vertical bar, which would start a new cell. Signs such as × and the long dash are
// several bytes in UTF-8, so the file has to stay in that encoding for a comparison with the
// compiled texts to hold.
inline constexpr const char* kImageTexts = R"TABLE(| `model_id` | `role` | `description` |
|---|---|---|
| hat_s_x4 | Lighter HAT for laptops and small GPUs | The lightest official HAT variant. Best default for laptops and smaller GPUs. |
| hat_s_x4_face | Face companion for HAT-S; bring your own checkpoint | Face-specialized HAT-S checkpoint with unresolved training-data/weight rights. Quellora can verify a user-supplied copy but does not auto-download it. |
| hat_l_x4_imagenet | Highest fidelity on clean sources; slow | The largest official HAT variant. Highest cost; intended for capable hardware. |
| hat_l_x4_face | Face companion for HAT-L; bring your own checkpoint | Face-specialized HAT-L checkpoint blended for enhanced facial restoration while preserving clean-image fidelity. Quellora can verify a user-supplied copy but does not auto-download it. |
| denoise_realplksr_1x | Fast photo denoising | A very fast, lightweight denoising model trained on Nomosv2 to rapidly clean up noisy photos. |
| nafnet_sidd_width64 | Strongest camera-noise removal; large download | The official NAFNet Width64 checkpoint trained for real camera noise in SIDD. Highest-fidelity denoising preset, but substantially larger and slower to download. |
| realplksr_hfa2k_anime_x4 | Anime, illustration and clean line art | Fast RealPLKSR model trained for anime, illustrations, and clean line art. |
| span_photo_x4 | Fast everyday photos; seconds even on CPU | Ultra-lightweight SPAN photo upscaler used by the Quick Start preset. |
| realplksr_nomoswebphoto_x4 | Best photo detail; trained on real-world JPEG damage | High-fidelity RealPLKSR photo upscaler used by the Best Quality preset. |
| realesrgan_x2plus | Native 2× for modest enlargements | Official native 2× Real-ESRGAN checkpoint for general photos. It avoids the extra downsampling required by 4× checkpoints when a true 2× result is wanted. |
| fbcnn_color | Removes JPEG blocking before upscaling | Official blind JPEG artifact-removal checkpoint. This is a 1× restoration model, not a super-resolution model, and can be chained before upscaling. |
| nafnet_gopro_deblur | Camera motion deblurring | Single-image camera motion deblurring model |
| realesrgan_x4plus | The classic real-world photo upscaler; robust on unknown damage | Official Real-ESRGAN ×4 checkpoint trained on synthetic real-world degradations. Robust on photos with unknown blur, noise and compression; smoother than the RealPLKSR Best model on fine texture. |
| realesrgan_x4plus_anime_6b | Fast anime and illustration upscaler; clean lines and flat colour | Official compact Real-ESRGAN ×4 checkpoint for anime and illustration: six RRDB blocks, so it runs in a fraction of the time of the photo models while keeping line art crisp. |
| swinir_m_real_x4_gan | Transformer upscaler trained on real-world degradation; sharp, slower | Official SwinIR-M real-world ×4 checkpoint (BSRGAN degradation, GAN fine-tuned). A well-understood transformer between SPAN and HAT in cost; strong on real photographs with mixed blur and compression. |
| scunet_color_real_psnr | Blind denoising for real photos with unknown noise and compression | Official SCUNet colour checkpoint trained for blind real-image denoising. It handles mixed camera noise and mild compression without a strength setting; the PSNR variant keeps texture rather than inventing it. |)TABLE";

// The last column packs several files into one cell: a semicolon separates the files, a colon ends
// the role, and a comma comes before the size. The first row thus gives a dit file of 6783018808
// bytes and a vae file of 501324814, together 7284343622, which needs a 64-bit integer. Both
// models use the same vae file, so its name and size must stay equal in the two rows. The memory
// minimums do not move together: the FP8 row asks for more unified memory (24 against 16) but less
// VRAM (12 against 16).
inline constexpr const char* kVideoModels = R"TABLE(| `model_id` | `name` | `min_unified_memory_gb` | `min_vram_gb` | `temporal_window` | `temporal_overlap` | files (`role`: `filename`, `size_bytes`) |
|---|---|---|---|---|---|---|
| seedvr2_3b | SeedVR2-3B — Labs | 16 | 16 | 9 | 2 | dit: seedvr2_ema_3b_fp16.safetensors, 6783018808; vae: ema_vae_fp16.safetensors, 501324814 |
| seedvr2_3b_fp8 | SeedVR2-3B FP8 — Labs | 24 | 12 | 9 | 2 | dit: seedvr2_ema_3b_fp8_e4m3fn.safetensors, 3391544696; vae: ema_vae_fp16.safetensors, 501324814 |)TABLE";

// Kept apart from kVideoModels because semicolons occur here as punctuation, while there they
// separate files. Some facts appear in both tables: the 16 GB named in the first text is also that
// model's minimum in kVideoModels, so a new minimum means changing the sentence as well. The rows
// are matched by model_id.
inline constexpr const char* kVideoTexts = R"TABLE(| `model_id` | `description` |
|---|---|
| seedvr2_3b | Experimental 3B FP16 video restoration for powerful hardware. Supports NVIDIA CUDA, AMD ROCm and Apple Metal. Video jobs can take hours or days. Memory use depends on output size, clip length and offloading; 16 GB does not guarantee a fit. SDR output only. |
| seedvr2_3b_fp8 | Experimental 3B FP8 video restoration for powerful NVIDIA CUDA or AMD ROCm GPUs. Smaller download and weight storage than FP16, but video jobs can still take hours or days. Working memory depends on output size, clip length and offloading; a smaller download does not guarantee a fit. SDR output only. |)TABLE";

// The quantization appears three times in a row: in lower case at the end of the id, after the
// middle dot in the name, and in its own column. It describes the diffusion file only; the text
// encoder can differ, as kEditFiles shows. Steps and cfg_scale belong to the family, not to the
// quantization: 40 and 2.5 in all six rows of the first family, 4 and 1.0 in both rows of the
// second. Within the first family neither memory minimum falls as the quantization number rises.
inline constexpr const char* kEditModels = R"TABLE(| `model_id` | `name` | `family` | `quantization` | `default_steps` | `cfg_scale` | `min_unified_memory_gb` | `min_vram_gb` |
|---|---|---|---|---|---|---|---|
| qwen_edit_2511_q2_k | Qwen Image Edit 2511 · Q2_K | qwen-image-edit-2511 | Q2_K | 40 | 2.5 | 24 | 8 |
| qwen_edit_2511_q3_k_s | Qwen Image Edit 2511 · Q3_K_S | qwen-image-edit-2511 | Q3_K_S | 40 | 2.5 | 24 | 12 |
| qwen_edit_2511_q4_k_m | Qwen Image Edit 2511 · Q4_K_M | qwen-image-edit-2511 | Q4_K_M | 40 | 2.5 | 32 | 16 |
| qwen_edit_2511_q5_k_m | Qwen Image Edit 2511 · Q5_K_M | qwen-image-edit-2511 | Q5_K_M | 40 | 2.5 | 32 | 20 |
| qwen_edit_2511_q6_k | Qwen Image Edit 2511 · Q6_K | qwen-image-edit-2511 | Q6_K | 40 | 2.5 | 36 | 20 |
| qwen_edit_2511_q8_0 | Qwen Image Edit 2511 · Q8_0 | qwen-image-edit-2511 | Q8_0 | 40 | 2.5 | 48 | 24 |
| flux2_klein_4b_q4_0 | FLUX.2 klein 4B · Q4_0 | flux2-klein-4b | Q4_0 | 4 | 1.0 | 16 | 8 |
| flux2_klein_4b_q8_0 | FLUX.2 klein 4B · Q8_0 | flux2-klein-4b | Q8_0 | 4 | 1.0 | 16 | 8 |)TABLE";

// The quoted column names are the roles a file can have. (none) means that the model has no file
// for that role, so the last two models consist of three files instead of four. File names have to
// be looked up, not put together from other columns: the Q3 to Q8 rows of the first family share
// one Q4_K_M text encoder, and the family flux2-klein-4b has files that begin with
// flux-2-klein-4b.
inline constexpr const char* kEditFiles = R"TABLE(| `model_id` | "diffusion" | "text_encoder" | "vision" | "vae" |
|---|---|---|---|---|
| qwen_edit_2511_q2_k | qwen-image-edit-2511-Q2_K.gguf | Qwen2.5-VL-7B-Instruct.Q2_K.gguf | Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf | qwen_image_vae.safetensors |
| qwen_edit_2511_q3_k_s | qwen-image-edit-2511-Q3_K_S.gguf | Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf | Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf | qwen_image_vae.safetensors |
| qwen_edit_2511_q4_k_m | qwen-image-edit-2511-Q4_K_M.gguf | Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf | Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf | qwen_image_vae.safetensors |
| qwen_edit_2511_q5_k_m | qwen-image-edit-2511-Q5_K_M.gguf | Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf | Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf | qwen_image_vae.safetensors |
| qwen_edit_2511_q6_k | qwen-image-edit-2511-Q6_K.gguf | Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf | Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf | qwen_image_vae.safetensors |
| qwen_edit_2511_q8_0 | qwen-image-edit-2511-Q8_0.gguf | Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf | Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf | qwen_image_vae.safetensors |
| flux2_klein_4b_q4_0 | flux-2-klein-4b-Q4_0.gguf | Qwen3-4B-Q4_K_M.gguf | (none) | flux2-vae.safetensors |
| flux2_klein_4b_q8_0 | flux-2-klein-4b-Q8_0.gguf | Qwen3-4B-Q8_0.gguf | (none) | flux2-vae.safetensors |)TABLE";

// Keyed by file name because models share files: each of the 15 names in kEditFiles has one row
// here, however many models use it. The size of a model is the sum over its roles; for
// flux2_klein_4b_q4_0 that is 2460378560 + 2497281312 + 336211292 = 5293871164 bytes. Single sizes
// already pass the 32-bit limit of 4294967295, some only just, such as 4300629440, so they need
// 64-bit integers. A file name changed in one table must be changed in the other.
inline constexpr const char* kEditSizes = R"TABLE(| `filename` | `size_bytes` |
|---|---|
| qwen-image-edit-2511-Q2_K.gguf | 7468022368 |
| qwen-image-edit-2511-Q3_K_S.gguf | 9218914912 |
| qwen-image-edit-2511-Q4_K_M.gguf | 13244758624 |
| qwen-image-edit-2511-Q5_K_M.gguf | 15027501664 |
| qwen-image-edit-2511-Q6_K.gguf | 16852417120 |
| qwen-image-edit-2511-Q8_0.gguf | 21761817184 |
| Qwen2.5-VL-7B-Instruct.Q2_K.gguf | 3015939072 |
| Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf | 4683072512 |
| Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf | 853119712 |
| qwen_image_vae.safetensors | 253806246 |
| flux-2-klein-4b-Q4_0.gguf | 2460378560 |
| flux-2-klein-4b-Q8_0.gguf | 4300629440 |
| Qwen3-4B-Q4_K_M.gguf | 2497281312 |
| Qwen3-4B-Q8_0.gguf | 4280405792 |
| flux2-vae.safetensors | 336211292 |)TABLE";

}  // namespace quellora::test_tables
