SELECT COUNT(*) AS customers
FROM (SELECT c_custkey FROM read_parquet('@DATA@/customer.parquet')
      EXCEPT
      SELECT o_custkey FROM read_parquet('@DATA@/orders.parquet')) AS k
