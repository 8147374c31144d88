add_ravix_test(cmd/test_pipeline ravix_cmd)
