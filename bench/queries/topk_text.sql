SELECT c_name, c_address, c_acctbal
FROM read_parquet('@DATA@/customer.parquet')
ORDER BY c_address DESC, c_name
LIMIT 100
