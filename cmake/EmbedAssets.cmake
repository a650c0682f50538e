# Placeholder: the asset embedding is built with the HTTP core.
add_library(vq_assets INTERFACE)
