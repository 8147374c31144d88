add_ravix_test(json/test_json ravix_json)
